#include "sampling/run_sampler.hpp"

#include <utility>

#include "sampling/dense.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {

Expected<std::vector<float>> run_sampler(SamplerParams params) {
    // Taking the buffers out releases them when this function returns, on every path.
    const std::vector<float> points = std::move(params.points);
    const auto classes = std::move(params.classes);
    const SamplerInput input{.n = params.n,
                             .d = params.d,
                             .points = points,
                             .classes = classes,
                             .scaled_tol = params.scaled_tol,
                             .interruption = params.interruption};
    if (params.options.sparse) return sample_sparse(input, params.options);
    return sample_dense(input, params.options);
}

}  // namespace vantrel
