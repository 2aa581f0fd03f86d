/*
 * Runs the sparse sampler over remote rows with an observer passed apart from the data. Dense
 * calls and calls with an empty observer go to sample_remote; the others bypass it, so its checks
 * are repeated here before the sparse sampler is started directly.
 */
#include "sampling/remote_observed.hpp"

#include <utility>

#include "core/checked.hpp"
#include "sampling/sampler_setup.hpp"

namespace vantrel {

Expected<std::vector<float>> sample_remote_observed(RemoteData data, const SamplingOptions& options,
                                                    const BatchObserver& observer) {
    // data.observer travels along here, so an empty `observer` does not silence one set in the
    // data.
    if (!options.sparse || !observer) return sample_remote(std::move(data), options);
    if (data.search == nullptr) raise_fault("remote sampling without a search");
    if (data.search->rows() != data.n || data.search->columns() != data.d)
        raise_fault("remote search of another shape than its data");
    check_length(data.box.mins.size(), data.d, "box minima");
    check_length(data.box.maxs.size(), data.d, "box maxima");
    // The first check to fail decides the error returned.
    if (Outcome counts = check_counts(options); !counts) return counts.error();
    if (Outcome checked =
            check_shape_and_options(data.n, data.d, data.n, options, data.largest_part);
        !checked)
        return checked.error();
    if (Outcome sizes = check_batch_sizes(data.n, data.d, options); !sizes) return sizes.error();
    // Dense calls have left by now, so the pairs are counted unconditionally; the count faults
    // unless class_sizes add up to n.
    const SamplerSetup setup{.n = data.n,
                             .d = data.d,
                             .box = std::move(data.box),
                             .search = SearchSource{.round = data.search},
                             .possible = cross_class_pairs(data.n, data.class_sizes),
                             .scaled_tol = data.scaled_tol,
                             .interruption = nullptr};
    return sparse_run(setup, options, SparseTestHooks{.adaptive = true, .observer = observer});
}

}  // namespace vantrel
