#include "sampling/bounding_box.hpp"

#include <algorithm>
#include <limits>

#include "core/checked.hpp"
#include "core/errors.hpp"

namespace vantrel {

BoundingBox bounding_box(std::uint64_t d, std::span<const float> data) {
    if (d == 0) raise_fault("bounding box with zero columns");
    if (data.size() % d != 0) raise_fault("bounding box of a partial row");
    BoundingBox box;
    box.mins = make_buffer<float>(d);
    box.maxs = make_buffer<float>(d);
    std::fill(box.mins.begin(), box.mins.end(), std::numeric_limits<float>::infinity());
    std::fill(box.maxs.begin(), box.maxs.end(), -std::numeric_limits<float>::infinity());
    for (std::uint64_t start = 0; start < data.size(); start += d) {
        for (std::uint64_t j = 0; j < d; ++j) {
            const float value = data[start + j];
            // Independent strict tests: one row may set both, and a NaN sets neither.
            // Written as selects so that the loop has no data-dependent branches.
            box.mins[j] = value < box.mins[j] ? value : box.mins[j];
            box.maxs[j] = value > box.maxs[j] ? value : box.maxs[j];
        }
    }
    return box;
}

}  // namespace vantrel
