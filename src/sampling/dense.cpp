/*
 * Draws the start points uniformly in the set-up's box, hands them to a single engine run and
 * turns its result into one record per start.
 */
#include "sampling/dense.hpp"

#include <utility>

#include "core/random_source.hpp"
#include "projection/projection.hpp"

namespace vantrel {

Expected<Sampled> dense_run(const SamplerSetup& setup, const SamplingOptions& options) {
    const std::uint64_t d = setup.d;
    std::vector<float> starts;
    {
        const float* mins = setup.box.mins.data();
        const float* maxs = setup.box.maxs.data();
        // A given seed builds a fresh source for this call, so the draw does not depend on earlier
        // calls; otherwise the draw advances the source that thread_source returns.
        if (options.seed) {
            RandomSource source = seeded_source(*options.seed);
            starts = uniform_in_box(source, options.n_points, d, mins, maxs, options.parallel);
        } else {
            starts = uniform_in_box(thread_source(), options.n_points, d, mins, maxs,
                                    options.parallel);
        }
    }
    // The starts are moved in, so they cannot be read after this call.
    ProjectionResult result =
        project_to_boundary(std::move(starts), setup.search,
                            EngineOptions{.max_iter = options.max_iter,
                                          .scaled_tol = setup.scaled_tol,
                                          .parallel = options.parallel,
                                          .track_iterations = true,
                                          .interruption = setup.interruption,
                                          .report_progress = true,
                                          .pair_distances = setup.distances});
    return every_point(std::move(result));
}

}  // namespace vantrel
