/*
 * Runs a sampler over rows it never holds: the caller's summaries are checked against each other,
 * packed into a SamplerSetup that searches through the round search, and handed to sample_points.
 * Of the Sampled that comes back, just the point buffer is returned. Summaries that disagree raise
 * a fault, while batch sizes too large come back as an error.
 */
#include "sampling/remote.hpp"

#include <utility>

#include "core/checked.hpp"
#include "sampling/pipeline.hpp"
#include "sampling/sampler_setup.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {

Expected<std::vector<float>> sample_remote(RemoteData data, const SamplingOptions& options) {
    // Tested first because the shape check reads through the pointer.
    if (data.search == nullptr) raise_fault("remote sampling without a search");
    if (data.search->rows() != data.n || data.search->columns() != data.d)
        raise_fault("remote search of another shape than its data");
    check_length(data.box.mins.size(), data.d, "box minima");
    check_length(data.box.maxs.size(), data.d, "box maxima");
    if (Outcome sizes = check_batch_sizes(data.n, data.d, options); !sizes) return sizes.error();
    // The search is borrowed, so it must outlive the call. A dense call leaves class_sizes unread.
    const SamplerSetup setup{.n = data.n,
                             .d = data.d,
                             .box = std::move(data.box),
                             .search = SearchSource{.round = data.search},
                             .possible = options.sparse ? cross_class_pairs(data.n, data.class_sizes) : 0,
                             .scaled_tol = data.scaled_tol,
                             .distances = false,
                             // A round hands the lock back to the round function, where a
                             // signal handler's exception ends the call.
                             .interruption = nullptr};
    Expected<Sampled> sampled =
        sample_points(setup, options, SparseHooks{.observer = std::move(data.observer)});
    if (!sampled) return sampled.error();
    return std::move(sampled.value().points);
}

}  // namespace vantrel
