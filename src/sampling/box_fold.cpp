/*
 * Narrows nothing and only widens: each column of the earlier box takes a later bound that is
 * strictly beyond its own.
 */
#include "sampling/box_fold.hpp"

#include "core/checked.hpp"

namespace vantrel {

void fold_box(BoundingBox& into, const BoundingBox& later) {
    const std::uint64_t d = into.mins.size();
    check_length(into.maxs.size(), d, "box maxima");
    check_length(later.mins.size(), d, "later box minima");
    check_length(later.maxs.size(), d, "later box maxima");
    for (std::uint64_t j = 0; j < d; ++j) {
        // A NaN in later fails both tests, leaving the earlier bounds.
        into.mins[j] = later.mins[j] < into.mins[j] ? later.mins[j] : into.mins[j];
        into.maxs[j] = later.maxs[j] > into.maxs[j] ? later.maxs[j] : into.maxs[j];
    }
}

}  // namespace vantrel
