/*
 * Chains the stages that follow preparation: a set-up is built over the rows, a sampler or the
 * engine runs on it, and the result is mapped back to the data's coordinates. sample_prepared and
 * project_prepared are the two full chains, and they share map_back. Rows and start points are
 * moved from stage to stage, while the normalisation stays behind in the prepared data until the
 * mapping needs it.
 */
#include "sampling/pipeline.hpp"

#include <utility>

#include "core/checked.hpp"
#include "sampling/dense.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {

Expected<Sampled> sample_points(const SamplerSetup& setup, const SamplingOptions& options,
                                const SparseHooks& hooks) {
    if (options.sparse) return sparse_run(setup, options, hooks);
    return dense_run(setup, options);
}

Sampled project_points(const SamplerSetup& setup, std::vector<float> starts,
                       std::span<const std::uint8_t> movable, const SamplingOptions& options) {
    // The starts are the caller's own here, so options that select the sparse sampler contradict
    // the call.
    if (options.sparse) raise_fault("projecting with sparse options");
    return every_point(project_to_boundary(std::move(starts), setup.search,
                                           EngineOptions{.max_iter = options.max_iter,
                                                         .scaled_tol = setup.scaled_tol,
                                                         .parallel = options.parallel,
                                                         .track_iterations = true,
                                                         .interruption = setup.interruption,
                                                         .report_progress = true,
                                                         .pair_distances = setup.distances,
                                                         .movable = movable}));
}

Expected<Sampled> sample_local(SearchRows rows, float scaled_tol, const SamplingOptions& options,
                               const Interruption* interruption, bool distances) {
    // Runs before the rows are moved, while rows.n and rows.d still describe them.
    if (Outcome sizes = check_batch_sizes(rows.n, rows.d, options); !sizes) return sizes.error();
    // Must outlive the sampling below, which works on the set-up it holds.
    const LocalSetup local(std::move(rows), scaled_tol, options, interruption, distances);
    return sample_points(local.setup(), options);
}

MappedSample map_back(Sampled sampled, const Normalisation& normalisation, bool parallel,
                      const Interruption* interruption) {
    // Both buffers are taken out first, so the record moved into the result below carries neither.
    const std::vector<float> points = std::move(sampled.points);
    const std::vector<double> distances = std::move(sampled.distances);
    sampled.points = {};
    sampled.distances = {};
    MappedSample mapped{.points = denormalize_rows(points, normalisation, parallel, interruption),
                        .distances = denormalize_lengths(distances, normalisation.scale),
                        .sampled = std::move(sampled)};
    return mapped;
}

Expected<MappedSample> sample_prepared(PreparedData prepared, const SamplingOptions& options,
                                       const Interruption* interruption, bool distances) {
    // Only the rows leave prepared; its normalisation is still read by map_back.
    Expected<Sampled> sampled = sample_local(std::move(prepared.rows), prepared.scaled_tol,
                                             options, interruption, distances);
    if (!sampled) return sampled.error();
    return map_back(std::move(sampled).value(), prepared.normalisation, options.parallel,
                    interruption);
}

MappedSample project_prepared(PreparedData prepared, Starts starts, const SamplingOptions& options,
                              const Interruption* interruption) {
    // Has to precede the move of prepared.rows into the set-up.
    check_length(starts.d, prepared.rows.d, "start columns");
    check_length(starts.m, options.n_points, "start points");
    Sampled sampled;
    {
        // The inner block ends the set-up's life before map_back allocates its double-precision
        // output, so the two are not held together.
        const LocalSetup local(std::move(prepared.rows), prepared.scaled_tol, options, interruption,
                               true);
        sampled = project_points(local.setup(), std::move(starts.points), starts.movable, options);
    }
    MappedSample mapped =
        map_back(std::move(sampled), prepared.normalisation, options.parallel, interruption);
    // Comes last because map_back writes every column, and a trip through normalised floats can
    // round a value that was meant to stay fixed.
    restore_fixed(mapped.points, starts);
    return mapped;
}

}  // namespace vantrel
