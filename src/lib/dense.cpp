/*
 * Draws random starting points from the box around the data and hands them to the boundary
 * projection, whose points it returns as one flat array of rows. The shapes are checked first,
 * because the later steps index by n and d. The half norms, the box and the starts are then made
 * in turn, and the search that drives the projection is built last.
 */
#include "lib/dense.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "lib/checked.hpp"
#include "lib/errors.hpp"
#include "lib/projection.hpp"
#include "lib/random_source.hpp"
#include "lib/search.hpp"

namespace vantrel {

// With no rows the box stays inverted, from +infinity down to -infinity in each column, as does a
// column holding only NaN. For a column with 3 then -1, the first row sets both ends and the
// second lowers the minimum, giving [-1, 3].
BoundingBox bounding_box(std::uint64_t d, std::span<const float> data) {
    if (d == 0) raise_fault("bounding box with zero columns");
    // The loop reads d values from each start, so a partial last row would run past the end.
    if (data.size() % d != 0) raise_fault("bounding box of a partial row");
    BoundingBox box;
    box.mins = make_buffer<float>(d);
    box.maxs = make_buffer<float>(d);
    std::fill(box.mins.begin(), box.mins.end(), std::numeric_limits<float>::infinity());
    std::fill(box.maxs.begin(), box.maxs.end(), -std::numeric_limits<float>::infinity());
    for (std::uint64_t start = 0; start < data.size(); start += d) {
        for (std::uint64_t j = 0; j < d; ++j) {
            const float value = data[start + j];
            // Independent strict tests: one row may set both, and a NaN sets neither.
            // Written as selects so that the loop has no data-dependent branches.
            box.mins[j] = value < box.mins[j] ? value : box.mins[j];
            box.maxs[j] = value > box.maxs[j] ? value : box.maxs[j];
        }
    }
    return box;
}

std::vector<float> sample_dense(std::uint64_t n_points, std::uint64_t n, std::uint64_t d,
                                std::span<const float> data,
                                std::span<const std::uint32_t> classes, std::uint64_t max_iter,
                                float tolerance, bool parallel, std::optional<std::uint64_t> seed) {
    if (d == 0) raise_fault("dense sampling with zero columns");
    // The product is checked because n = 2^63 with d = 2 would wrap to 0 and match empty data.
    check_length(data.size(), checked_mul(n, d), "data");
    check_length(classes.size(), n, "classes");
    const std::vector<float> half_norms = half_squared_norms(data, n, d);
    std::vector<float> starts;
    {
        const BoundingBox box = bounding_box(d, data);
        if (seed) {
            RandomSource source = seeded_source(*seed);
            starts = uniform_in_box(source, n_points, d, box.mins.data(), box.maxs.data());
        } else {
            starts = uniform_in_box(thread_source(), n_points, d, box.mins.data(), box.maxs.data());
        }
    }
    const NearestSearch search(
        SearchData{.n = n, .d = d, .points = data, .classes = classes, .half_norms = half_norms},
        SearchOptions{.parallel = parallel});
    ProjectionResult result =
        project_to_boundary(std::move(starts), search,
                            EngineOptions{.max_iter = max_iter,
                                          .tolerance = tolerance,
                                          .parallel = parallel,
                                          .track_iterations = false});
    // A member of a local is not moved implicitly; without std::move the points would be copied.
    return std::move(result.points);
}

}  // namespace vantrel
