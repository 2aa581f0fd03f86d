#pragma once
// The sparse batch sampler: batches of start points until n_points distinct boundary pairs
// are found or max_batches batches have run; one point per pair, in order of discovery.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/errors.hpp"
#include "preparation/sampling_options.hpp"
#include "sampling/sampled.hpp"
#include "sampling/sampler_setup.hpp"

namespace vantrel {

// What one batch did, reported after its outcomes are recorded.
struct BatchReport {
    std::uint64_t batch;      // 0-based batch number
    std::uint64_t size;       // start points in the batch
    std::uint64_t new_pairs;  // pairs the batch added to the result
    bool adaptive;            // start points came from the adaptive candidate pool
};

using BatchObserver = std::function<void(const BatchReport&)>;

// What a caller changes in the sampler; a local call runs with the defaults. Tests turn the
// adaptive starts off; the distributed call's progress observes the batches.
struct SparseHooks {
    bool adaptive = true;    // false: every batch draws uniform start points
    BatchObserver observer;  // called after every batch when set
};

// count <= options.n_points points, one per distinct pair in order of discovery, every one
// converged, and the batches run; or the adaptive draw's error. Reports the pairs found of
// n_points to the set-up's interruption after every batch.
Expected<Sampled> sparse_run(const SamplerSetup& setup, const SamplingOptions& options,
                             const SparseHooks& hooks = {});

}  // namespace vantrel
