/*
 * Picks the dense or the sparse sampler by the sparse flag and passes either one the same prepared
 * points and classes.
 */
#include "lib/sampler.hpp"

#include <span>
#include <utility>

#include "batching/batch_config.hpp"
#include "batching/sparse.hpp"
#include "lib/dense.hpp"

namespace vantrel {

Expected<std::vector<float>> run_sampler(SamplerParams params) {
    // Taking the buffers out releases them when this function returns, on every path.
    const std::vector<float> points = std::move(params.points);
    const std::vector<std::uint32_t> classes = std::move(params.classes);
    // Both samplers get spans over the two local vectors, which therefore have to live until the
    // chosen call returns.
    if (!params.sparse) {
        return sample_dense(params.n_points, params.n, params.d, std::span<const float>(points),
                            std::span<const std::uint32_t>(classes), params.max_iter,
                            params.scaled_tol, params.parallel, params.seed);
    }
    // Filled by position, so the order must match BatchConfig's fields; the final true is fixed
    // here, not taken from params.
    BatchConfig config{params.seed,     params.n_points,   params.batch_size, params.max_batches,
                       params.max_iter, params.scaled_tol, params.parallel,   true};
    return sample_sparse(params.n, params.d, std::span<const float>(points),
                         std::span<const std::uint32_t>(classes), config);
}

}  // namespace vantrel
