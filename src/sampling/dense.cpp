/*
 * Draws uniform start points in the data's bounding box, projects them all in one engine run and
 * returns where they end. sample_dense checks its input, derives the box, builds the search over
 * the rows and hands both to dense_run, which works from the setup alone and so also serves
 * sample_remote.
 */
#include "sampling/dense.hpp"

#include <utility>

#include "core/checked.hpp"
#include "core/random_source.hpp"
#include "projection/projection.hpp"
#include "sampling/bounding_box.hpp"
#include "sampling/sampler_setup.hpp"
#include "search/search.hpp"

namespace vantrel {

// Expects options that have already been checked. It does not read setup.possible, which only the
// sparse run needs.
Expected<std::vector<float>> dense_run(const SamplerSetup& setup, const SamplingOptions& options) {
    const std::uint64_t d = setup.d;
    std::vector<float> starts;
    {
        const float* mins = setup.box.mins.data();
        const float* maxs = setup.box.maxs.data();
        // A given seed builds a fresh source for this call, so earlier draws cannot shift its
        // start points.
        if (options.seed) {
            RandomSource source = seeded_source(*options.seed);
            starts = uniform_in_box(source, options.n_points, d, mins, maxs, options.parallel);
        } else {
            starts = uniform_in_box(thread_source(), options.n_points, d, mins, maxs,
                                    options.parallel);
        }
    }
    // The start buffer is moved in, and no copy is kept because nothing here needs the starts
    // afterwards. Iteration counts are not tracked for the same reason. The converged flags are
    // not consulted either: a point stopped by max_iter is returned like the others, which keeps
    // the count at n_points.
    ProjectionResult result =
        project_to_boundary(std::move(starts), setup.search,
                            EngineOptions{.max_iter = options.max_iter,
                                          .scaled_tol = setup.scaled_tol,
                                          .parallel = options.parallel,
                                          .track_iterations = false,
                                          .interruption = setup.interruption});
    return std::move(result.points);
}

Expected<std::vector<float>> sample_dense(SamplerInput input, const SamplingOptions& options) {
    const std::uint64_t n = input.n, d = input.d;
    // Buffers that do not match n and d are a Fault and are tested first; bad options come back as
    // an ordinary error.
    check_length(input.points.size(), checked_mul(n, d), "data");
    check_length(input.classes.size(), n, "classes");
    if (options.sparse) raise_fault("dense sampling with sparse options");
    if (Outcome counts = check_counts(options); !counts) return counts.error();
    if (Outcome checked = check_shape_and_options(n, d, n, options); !checked)
        return checked.error();

    // The box first: the search takes the rows and reorders them.
    BoundingBox box = bounding_box(d, input.points, options.parallel);
    // Must outlive the run: the setup below holds only a pointer to it.
    const NearestSearch search(SearchRows{.n = n,
                                          .d = d,
                                          .points = std::move(input.points),
                                          .classes = std::move(input.classes)},
                               SearchOptions{.parallel = options.parallel,
                                             .interruption = input.interruption});
    const SamplerSetup setup{.n = n,
                             .d = d,
                             .box = std::move(box),
                             .search = SearchSource{.local = &search},
                             .possible = 0,
                             .scaled_tol = input.scaled_tol,
                             .interruption = input.interruption};
    return dense_run(setup, options);
}

}  // namespace vantrel
