#pragma once
// The sparse batch sampler: batches of start points until target_points distinct boundary
// pairs are found or max_batches batches have run; one point per pair, in order of discovery.

#include <cstdint>
#include <span>
#include <vector>

#include "batching/batch_config.hpp"
#include "lib/errors.hpp"

namespace vantrel {

// Returns count x d values (row-major, normalised coordinates), count <= target_points.
Expected<std::vector<float>> sample_sparse(std::uint64_t n, std::uint64_t d,
                                           std::span<const float> data,
                                           std::span<const std::uint64_t> classes,
                                           const BatchConfig& config);

}  // namespace vantrel
