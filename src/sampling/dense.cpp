#include "sampling/dense.hpp"

#include <utility>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/random_source.hpp"
#include "projection/projection.hpp"
#include "sampling/bounding_box.hpp"
#include "search/search.hpp"

namespace vantrel {

std::vector<float> sample_dense(std::uint64_t n_points, std::uint64_t n, std::uint64_t d,
                                std::span<const float> data,
                                std::span<const std::uint32_t> classes, std::uint64_t max_iter,
                                float tolerance, bool parallel, std::optional<std::uint64_t> seed) {
    if (d == 0) raise_fault("dense sampling with zero columns");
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
    return std::move(result.points);
}

}  // namespace vantrel
