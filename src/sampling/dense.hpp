#pragma once
// The dense driver: n_points uniform start points in the bounding box, one engine run,
// every final position returned in draw order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel {

// Returns n_points x d values, row-major, in normalised coordinates.
std::vector<float> sample_dense(std::uint64_t n_points, std::uint64_t n, std::uint64_t d,
                                std::span<const float> data,
                                std::span<const std::uint32_t> classes, std::uint64_t max_iter,
                                float tolerance, bool parallel, std::optional<std::uint64_t> seed);

}  // namespace vantrel
