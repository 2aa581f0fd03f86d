#pragma once
// The sparse batch sampler: batches of start points until n_points distinct boundary pairs
// are found or max_batches batches have run; one point per pair, in order of discovery.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/errors.hpp"
#include "preparation/sampling_options.hpp"
#include "sampling/sampler_input.hpp"

namespace vantrel {

// Returns count x d values (row-major, normalised coordinates), count <= options.n_points, or
// the first failing option check. Options of dense mode, or buffers that do not match n and
// d, are a Fault.
Expected<std::vector<float>> sample_sparse(SamplerInput input,
                                           const SamplingOptions& options);

// The sampler's own check, after the option checks: the sizes of the accepted points, a
// batch, its score block and the adaptive candidate pool must fit in 64 bits.
Outcome check_batch_sizes(std::uint64_t n, std::uint64_t d, const SamplingOptions& options);

// What one batch did, reported after its outcomes are recorded.
struct BatchReport {
    std::uint64_t batch;      // 0-based batch number
    std::uint64_t size;       // start points in the batch
    std::uint64_t new_pairs;  // pairs the batch added to the result
    bool adaptive;            // start points came from the adaptive candidate pool
};

using BatchObserver = std::function<void(const BatchReport&)>;

// For tests only: what a test run changes in the sampler.
struct SparseTestHooks {
    bool adaptive = true;    // false: every batch draws uniform start points
    BatchObserver observer;  // called after every batch when set
};

// For tests only: sample_sparse with the hooks above.
Expected<std::vector<float>> sample_sparse_with_hooks(SamplerInput input,
                                                      const SamplingOptions& options,
                                                      const SparseTestHooks& hooks);

}  // namespace vantrel
