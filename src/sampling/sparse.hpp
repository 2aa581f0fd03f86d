#pragma once
// The sparse batch sampler: batches of start points until target_points distinct boundary
// pairs are found or max_batches batches have run; one point per pair, in order of discovery.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "sampling/batch_config.hpp"

namespace vantrel {

// Returns count x d values (row-major, normalised coordinates), count <= target_points.
Expected<std::vector<float>> sample_sparse(std::uint64_t n, std::uint64_t d,
                                           std::span<const float> data,
                                           std::span<const std::uint32_t> classes,
                                           const BatchConfig& config);

// What one batch did, reported after its outcomes are recorded.
struct BatchReport {
    std::uint64_t batch;      // 0-based batch number
    std::uint64_t size;       // start points in the batch
    std::uint64_t new_pairs;  // pairs the batch added to the result
    bool adaptive;            // start points came from the adaptive candidate pool
};

using BatchObserver = std::function<void(const BatchReport&)>;

// sample_sparse with a callback after every batch (an empty observer is never called).
Expected<std::vector<float>> sample_sparse_observed(std::uint64_t n, std::uint64_t d,
                                                    std::span<const float> data,
                                                    std::span<const std::uint32_t> classes,
                                                    const BatchConfig& config,
                                                    const BatchObserver& observer);

}  // namespace vantrel
