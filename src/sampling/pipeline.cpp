#include "sampling/pipeline.hpp"

#include <utility>

#include "sampling/dense.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {
Expected<std::vector<float>> sample_points(const SamplerSetup& setup, const SamplingOptions& options) {
    if (options.sparse) return sparse_run(setup, options);
    return dense_run(setup, options);
}

Expected<std::vector<float>> sample_local(SearchRows rows, float scaled_tol,
                                          const SamplingOptions& options,
                                          const Interruption* interruption) {
    if (Outcome sizes = check_batch_sizes(rows.n, rows.d, options); !sizes) return sizes.error();
    const LocalSetup local(std::move(rows), scaled_tol, options, interruption);
    return sample_points(local.setup(), options);
}

Expected<std::vector<double>> sample_prepared(PreparedData prepared, const SamplingOptions& options,
                                              const Interruption* interruption) {
    Expected<std::vector<float>> sampled =
        sample_local(std::move(prepared.rows), prepared.scaled_tol, options, interruption);
    if (!sampled) return sampled.error();
    const std::vector<float> points = std::move(sampled).value();
    return denormalize_rows(points, prepared.normalisation, options.parallel, interruption);
}

}  // namespace vantrel
