#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "sampling/bounding_box.hpp"
#include "sampling/bounding_box.hpp"

namespace vantrel {
namespace {

// The boxes of consecutive runs of rows folded in row order are the box of all rows, bit for
// bit: zeros of both signs keep the first row's sign, as bounding_box keeps it.
TEST(BoxFold, RunsFoldedInOrderGiveTheWholeBox) {
    const std::uint64_t n = 90, d = 3;
    std::mt19937_64 rng(7);
    std::vector<float> rows(n * d);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows[i * d] = static_cast<float>(rng() % 100) / 7.0f - 5.0f;
        rows[i * d + 1] = i % 3 == 1 ? -0.0f : 0.0f;  // the first zero is +0.0, a -0.0 later
        rows[i * d + 2] = i < 40 ? 1.0f : -0.0f;      // the minimum's first zero comes late
    }
    const BoundingBox whole = bounding_box(d, rows);
    for (const std::vector<std::uint64_t>& cuts : {std::vector<std::uint64_t>{0, 1, 2, 90},
                                                  std::vector<std::uint64_t>{0, 41, 44, 89, 90}}) {
        BoundingBox folded;
        for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
            const std::vector<float> run(rows.begin() + cuts[r] * d, rows.begin() + cuts[r + 1] * d);
            const BoundingBox box = bounding_box(d, run);
            if (r == 0) folded = box;
            else fold_box(folded, box);
        }
        for (std::uint64_t j = 0; j < d; ++j) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(folded.mins[j]), std::bit_cast<std::uint32_t>(whole.mins[j]));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(folded.maxs[j]), std::bit_cast<std::uint32_t>(whole.maxs[j]));
        }
    }
}

}  // namespace
}  // namespace vantrel
