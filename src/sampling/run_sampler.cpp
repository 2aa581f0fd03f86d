#include "sampling/run_sampler.hpp"

#include <utility>

#include "sampling/dense.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {

Expected<std::vector<float>> run_sampler(SamplerParams params) {
    // The sampler takes the buffers and releases them before it returns, on every path.
    SamplerInput input{.n = params.n,
                       .d = params.d,
                       .points = std::move(params.points),
                       .classes = std::move(params.classes),
                       .scaled_tol = params.scaled_tol,
                       .interruption = params.interruption};
    if (params.options.sparse) return sample_sparse(std::move(input), params.options);
    return sample_dense(std::move(input), params.options);
}

}  // namespace vantrel
