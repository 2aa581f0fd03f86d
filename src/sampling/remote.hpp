#pragma once
// Sampling over rows held elsewhere: the samplers as they run in one process, their data
// summarised by the parts that hold the rows and their search answered a round at a time.
// Given the same summaries and answers, the result equals the in-process call's bit for bit.

#include <cstdint>
#include <vector>

#include "core/errors.hpp"
#include "preparation/sampling_options.hpp"
#include "projection/round_search.hpp"
#include "sampling/bounding_box.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {

struct RemoteData {
    std::uint64_t n = 0;            // rows in all
    std::uint64_t d = 0;
    BoundingBox box;                // of the normalised rows, as bounding_box gives it
    std::vector<std::uint64_t> class_sizes;  // rows per class, n in all
    RoundSearch* search = nullptr;  // over the n normalised rows
    float scaled_tol = 0.0f;        // the options' tol in normalised units
    BatchObserver observer;         // sparse only: called after every batch when set
};

// The set-up's check, then the sampler that options.sparse selects over a set-up whose data
// and options passed the earlier checks: count x d values, row-major, normalised.
Expected<std::vector<float>> sample_remote(RemoteData data, const SamplingOptions& options);

}  // namespace vantrel
