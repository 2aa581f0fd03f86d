#pragma once
// The per-column extent of a dataset: where both samplers draw their uniform start points.

#include <cstdint>
#include <span>
#include <vector>

namespace vantrel {

struct BoundingBox {
    std::vector<float> mins;  // d values
    std::vector<float> maxs;  // d values
};

// Per-column minima and maxima of a row-major matrix whose length is a multiple of d; of
// equal values the first row's, and NaN never. parallel: on the thread pool (the same box).
BoundingBox bounding_box(std::uint64_t d, std::span<const float> data, bool parallel = false);

// Folds the box of rows that come after those of `into` (d values each), by bounding_box's
// rule: of equal values (+0.0 and -0.0) the first row's stays. For the boxes of consecutive
// runs of rows, as bounding_box folds its chunks and the distributed call its parts.
void fold_box(BoundingBox& into, const BoundingBox& later);

}  // namespace vantrel
