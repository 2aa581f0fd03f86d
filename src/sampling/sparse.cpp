#include "sampling/sparse.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/checked.hpp"
#include "core/hashing.hpp"
#include "core/limits.hpp"
#include "core/random_source.hpp"
#include "projection/projection.hpp"
#include "sampling/adaptive.hpp"

namespace vantrel {
namespace {

// A batch after one whose share of new pairs reached this starts from uniform points again.
constexpr double UNIFORM_YIELD = 0.75;

struct KeyedPairHash {
    SipKey key = next_table_key();
    std::size_t operator()(const BoundaryPair& pair) const noexcept {
        const std::uint64_t words[2] = {pair.lo, pair.hi};
        return static_cast<std::size_t>(siphash13(key, words, 2));
    }
};

using PairSet = std::unordered_set<BoundaryPair, KeyedPairHash>;

// Start points of one batch: R x d values, row-major, and (with an adaptive state) their R cells.
struct BatchStarts {
    std::vector<float> points;
    std::vector<StartCells> cells;
    bool adaptive = false;
};

// Everything a call keeps from batch to batch.
struct SparseRun {
    const SamplerSetup& setup;
    const SamplingOptions& options;
    RandomSource starts;
    std::optional<AdaptiveState> state;
    PairSet seen_pairs;
    Sampled accepted;  // count points, in order of acceptance
    std::uint64_t count = 0;
    std::uint64_t batches = 0;
    double last_yield = 1.0;
};

Expected<BatchStarts> draw_batch_starts(SparseRun& run, std::uint64_t r) {
    const BoundingBox& box = run.setup.box;
    const std::uint64_t d = run.setup.d;
    const float* mins = box.mins.data();
    const float* maxs = box.maxs.data();
    BatchStarts batch;
    if (run.state && run.batches != 0 && run.last_yield < UNIFORM_YIELD) {
        Expected<AdaptiveStarts> drawn =
            draw_adaptive_starts(*run.state, r, box.mins, box.maxs, run.starts);
        if (!drawn) return drawn.error();
        batch.points = std::move(drawn.value().points);
        batch.cells = std::move(drawn.value().cells);
        batch.adaptive = true;
    } else {
        batch.points = uniform_in_box(run.starts, r, d, mins, maxs);
        if (run.state) {
            reserve_checked(batch.cells, r);
            for (std::uint64_t i = 0; i < r; ++i) {
                batch.cells.push_back(cell_keys(*run.state, batch.points.data() + i * d));
            }
        }
    }
    return batch;
}

// Records every start point's outcome and keeps the first point found for each new pair.
void accept_batch(SparseRun& run, const BatchStarts& batch, const std::vector<float>& start_copy,
                  const ProjectionResult& result, std::uint64_t r) {
    const std::uint64_t d = run.setup.d;
    for (std::uint64_t i = 0; i < r; ++i) {
        const std::uint64_t iterations =
            result.convergence_iteration[i] == 0 ? 1 : result.convergence_iteration[i];
        // An unconverged point's pair entry means nothing and never enters the set.
        const bool is_new = result.converged[i] != 0 && run.seen_pairs.insert(result.pairs[i]).second;
        if (run.state) {
            record_outcome(*run.state, batch.cells[i], is_new, iterations, start_copy.data() + i * d);
        }
        if (!is_new) continue;
        // r never exceeds the pairs still wanted nor those the data has left, so count stays
        // within n_points and possible.
        const float* point = result.points.data() + i * d;
        // Grown by the vectors' own policy as pairs are found, never from n_points.
        Sampled& accepted = run.accepted;
        static_cast<void>(checked_add(accepted.points.size(), d));
        accepted.points.insert(accepted.points.end(), point, point + d);
        accepted.pairs.push_back(result.pairs[i]);
        accepted.converged.push_back(1);
        accepted.iterations.push_back(result.convergence_iteration[i]);
        if (run.setup.distances) accepted.distances.push_back(result.distances[i]);
        ++run.count;
    }
}

// One batch: draw, project, accept. Fails only when the adaptive draw does. A batch holds no
// more start points than pairs are still wanted, nor more than the data has left to give.
Outcome run_batch(SparseRun& run, const BatchObserver& observer) {
    const std::uint64_t r = std::min({run.options.batch_size, run.options.n_points - run.count,
                                      run.setup.possible - run.count});
    Expected<BatchStarts> drawn = draw_batch_starts(run, r);
    if (!drawn) return drawn.error();
    BatchStarts& batch = drawn.value();
    // The engine moves the start buffer in place; the statistics need the starts themselves.
    std::vector<float> start_copy;
    if (run.state) start_copy = batch.points;
    const ProjectionResult result =
        project_to_boundary(std::move(batch.points), run.setup.search,
                            EngineOptions{.max_iter = run.options.max_iter,
                                          .scaled_tol = run.setup.scaled_tol,
                                          .parallel = run.options.parallel,
                                          .track_iterations = true,
                                          .interruption = run.setup.interruption,
                                          .pair_distances = run.setup.distances});
    ++run.batches;
    const std::uint64_t count_before = run.count;
    accept_batch(run, batch, start_copy, result, r);
    const std::uint64_t found = run.count - count_before;
    run.last_yield = static_cast<double>(found) / static_cast<double>(r);
    if (observer) {
        observer(BatchReport{
            .batch = run.batches - 1, .size = r, .new_pairs = found, .adaptive = batch.adaptive});
    }
    return Success{};
}

}  // namespace

Expected<Sampled> sparse_run(const SamplerSetup& setup, const SamplingOptions& options,
                             const SparseHooks& hooks) {
    const std::uint64_t seed = options.seed ? *options.seed : entropy_seed();
    SparseRun run{.setup = setup,
                  .options = options,
                  .starts = seeded_source(seed),
                  .state = std::nullopt,
                  .seen_pairs = PairSet{},
                  .accepted = {}};
    if (hooks.adaptive) {
        RandomSource signs = seeded_source(seed ^ GOLDEN_RATIO_64);
        run.state = create_adaptive_state(setup.d, setup.box.mins, setup.box.maxs, signs);
    }

    // Once every pair of rows of different classes is found, later batches cannot add a point.
    report_progress(setup.interruption, 0, options.n_points);
    while (run.count < options.n_points && run.count < setup.possible &&
           run.batches < options.max_batches) {
        check_interruption(setup.interruption);
        if (Outcome done = run_batch(run, hooks.observer); !done) return done.error();
        report_progress(setup.interruption, run.count, options.n_points);
    }
    run.accepted.batches = run.batches;
    return std::move(run.accepted);
}

}  // namespace vantrel
