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

}  // namespace vantrel
