#include "sampling/run_sampler.hpp"

#include <utility>

#include "sampling/batch_config.hpp"
#include "sampling/dense.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {

Expected<std::vector<float>> run_sampler(SamplerParams params) {
    // Taking the buffers out releases them when this function returns, on every path.
    const std::vector<float> points = std::move(params.points);
    const auto classes = std::move(params.classes);
    const SamplingOptions& options = params.options;
    if (!options.sparse) {
        return sample_dense(options.n_points, params.n, params.d, points, classes,
                            options.max_iter, params.scaled_tol, options.parallel, options.seed);
    }
    const BatchConfig config{.seed = options.seed,
                             .target_points = options.n_points,
                             .batch_size = options.batch_size,
                             .max_batches = options.max_batches,
                             .max_iterations = options.max_iter,
                             .tolerance = params.scaled_tol,
                             .parallel = options.parallel,
                             .adaptive = true};
    return sample_sparse(params.n, params.d, points, classes, config);
}

}  // namespace vantrel
