/*
 * Samples in rounds: each batch draws start points, projects them through one shared search and
 * keeps a point for every pair not met before. sample_sparse_observed validates, prepares a
 * SparseRun and loops over run_batch, which calls draw_batch_starts, project_to_boundary and
 * accept_batch in that order. The run carries the random stream, the seen pairs and the accepted
 * points between batches. The share of new pairs in one batch decides how the next one is drawn,
 * so batches depend on their order and run one after another.
 */
#include "batching/sparse.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "batching/adaptive.hpp"
#include "lib/checked.hpp"
#include "lib/dense.hpp"
#include "lib/hashing.hpp"
#include "lib/projection.hpp"
#include "lib/random_source.hpp"
#include "lib/search.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t SIGN_SEED_MIX = 0x9E3779B97F4A7C15ULL;
// The comparison is strict: 75 new pairs from 100 starts keep the next batch uniform, 74 make it
// adaptive.
constexpr double UNIFORM_YIELD = 0.75;

// Each new hasher takes its own key, and copies keep it, as a set's hasher must not change. The
// set is only asked whether an insert was new and is never iterated, so the key does not affect
// the output.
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
    // Tells how the points were drawn, not whether cells exist: uniform batches have cells too
    // when there is a state.
    bool adaptive = false;
};

// Everything a call keeps from batch to batch.
struct SparseRun {
    std::uint64_t n;
    std::uint64_t d;
    std::span<const float> data;
    std::span<const std::uint32_t> classes;
    const BatchConfig& config;
    BoundingBox box;
    std::vector<float> half_norms;
    std::optional<NearestSearch> search;  // over data, classes and half_norms, for every batch
    RandomSource starts;
    std::optional<AdaptiveState> state;
    PairSet seen_pairs;
    std::vector<float> accepted;  // count x d values, row-major, in order of acceptance
    std::uint64_t count = 0;
    std::uint64_t batches = 0;
    double last_yield = 1.0;
};

std::uint64_t accepted_capacity(const BatchConfig& config) {
    // At most max_batches * batch_size pairs can be found; an overflowing product bounds nothing.
    if (mul_overflows(config.max_batches, config.batch_size)) return config.target_points;
    // For example, a target of 1000 with 5 batches of 100 needs room for only 500 points.
    return std::min(config.target_points, config.max_batches * config.batch_size);
}

Expected<BatchStarts> draw_batch_starts(SparseRun& run, std::uint64_t r) {
    const float* mins = run.box.mins.data();
    const float* maxs = run.box.maxs.data();
    BatchStarts batch;
    // The choice is made anew for each batch, so a good adaptive yield brings uniform draws back.
    // The first batch is uniform, having no outcomes to learn from.
    if (run.state && run.batches != 0 && run.last_yield < UNIFORM_YIELD) {
        Expected<AdaptiveStarts> drawn =
            draw_adaptive_starts(*run.state, r, run.box.mins, run.box.maxs, run.starts);
        if (!drawn) return drawn.error();
        batch.points = std::move(drawn.value().points);
        batch.cells = std::move(drawn.value().cells);
        batch.adaptive = true;
    } else {
        batch.points = uniform_in_box(run.starts, r, run.d, mins, maxs);
        if (run.state) {
            // Uniform starts are assigned cells as well, so that their outcomes feed the
            // statistics a later adaptive draw relies on.
            reserve_checked(batch.cells, r);
            for (std::uint64_t i = 0; i < r; ++i) {
                batch.cells.push_back(cell_keys(*run.state, batch.points.data() + i * run.d));
            }
        }
    }
    check_length(batch.points.size(), checked_mul(r, run.d), "batch start points");
    if (run.state) check_length(batch.cells.size(), r, "batch start cells");
    return batch;
}

// Records every start point's outcome and keeps the first point found for each new pair.
void accept_batch(SparseRun& run, const BatchStarts& batch, const std::vector<float>& start_copy,
                  const ProjectionResult& result, std::uint64_t r) {
    const std::uint64_t d = run.d;
    check_length(result.points.size(), checked_mul(r, d), "projected points");
    check_length(result.pairs.size(), r, "projected pairs");
    check_length(result.converged.size(), r, "convergence flags");
    check_length(result.convergence_iteration.size(), r, "convergence iterations");
    for (std::uint64_t i = 0; i < r; ++i) {
        const std::uint64_t iterations =
            result.convergence_iteration[i] == 0 ? 1 : result.convergence_iteration[i];
        // An unconverged point's pair entry means nothing and never enters the set.
        const bool is_new = result.converged[i] != 0 && run.seen_pairs.insert(result.pairs[i]).second;
        // Recorded before the skip below, so that repeated pairs and unconverged points count as
        // failed attempts in their cells.
        if (run.state) {
            record_outcome(*run.state, batch.cells[i], is_new, iterations, start_copy.data() + i * d);
        }
        if (!is_new) continue;
        // run_batch never asks for more starts than points still wanted, so this only trips if
        // that rule is broken.
        if (run.count >= run.config.target_points) raise_fault("more pairs accepted than wanted");
        const float* point = result.points.data() + i * d;
        run.accepted.insert(run.accepted.end(), point, point + d);
        ++run.count;
    }
}

// One batch: draw, project, accept. Fails only when the adaptive draw does.
Status run_batch(SparseRun& run, const BatchObserver& observer) {
    // Shrinks the batch near the end: with a target of 250, a batch size of 100 and 180 points
    // found, r is 70. The caller's loop keeps the difference above zero.
    const std::uint64_t r = std::min(run.config.batch_size, run.config.target_points - run.count);
    Expected<BatchStarts> drawn = draw_batch_starts(run, r);
    if (!drawn) return drawn.error();
    BatchStarts& batch = drawn.value();
    // The engine moves the start buffer in place; the statistics need the starts themselves.
    std::vector<float> start_copy;
    // Must be copied before the move below. Without a state it stays empty, and accept_batch then
    // never reads it.
    if (run.state) start_copy = batch.points;
    const ProjectionResult result =
        project_to_boundary(std::move(batch.points), *run.search,
                            EngineOptions{.max_iter = run.config.max_iterations,
                                          .tolerance = run.config.tolerance,
                                          .parallel = run.config.parallel,
                                          .track_iterations = true});
    ++run.batches;
    const std::uint64_t count_before = run.count;
    accept_batch(run, batch, start_copy, result, r);
    const std::uint64_t found = run.count - count_before;
    // Duplicates and unconverged starts both lower the yield, which draw_batch_starts reads for
    // the next batch.
    run.last_yield = static_cast<double>(found) / static_cast<double>(r);
    // Batches are reported from zero, hence the minus one after the increment above.
    if (observer) observer(BatchReport{run.batches - 1, r, found, batch.adaptive});
    return std::nullopt;
}

}  // namespace

Expected<std::vector<float>> sample_sparse_observed(std::uint64_t n, std::uint64_t d,
                                                    std::span<const float> data,
                                                    std::span<const std::uint32_t> classes,
                                                    const BatchConfig& config,
                                                    const BatchObserver& observer) {
    // A Status that holds a value is a failure; std::nullopt means success.
    if (Status invalid = validate_batch_config(n, d, data.size(), classes.size(), config)) {
        return std::move(*invalid);
    }
    BoundingBox box = bounding_box(d, data);
    check_length(box.mins.size(), d, "box minima");
    check_length(box.maxs.size(), d, "box maxima");
    std::vector<float> half_norms = half_squared_norms(data, n, d);
    check_length(half_norms.size(), n, "half squared norms");
    // Chosen once, because both the start stream and the sign stream derive from it.
    const std::uint64_t seed = config.seed ? *config.seed : entropy_seed();

    SparseRun run{n, d, data, classes, config, std::move(box), std::move(half_norms),
                  std::nullopt, seeded_source(seed), std::nullopt, PairSet{}, {}};
    // Built only now so that it is given the norms in their final place in the run, not the local
    // vector they were moved from.
    run.search.emplace(SearchData{.n = n, .d = d, .points = data, .classes = classes,
                                  .half_norms = run.half_norms},
                       SearchOptions{.parallel = config.parallel});
    if (config.adaptive) {
        RandomSource signs = seeded_source(seed ^ SIGN_SEED_MIX);
        run.state = create_adaptive_state(d, run.box.mins, run.box.maxs, signs);
    }
    // Reserves for the largest possible result, so appending points never reallocates.
    reserve_checked(run.accepted, checked_mul(accepted_capacity(config), d));

    // Running out of batches is not an error: the result then holds fewer points than the target.
    while (run.count < config.target_points && run.batches < config.max_batches) {
        if (Status failed = run_batch(run, observer)) return std::move(*failed);
    }
    // A member of a local is not moved implicitly, so without std::move the whole buffer would be
    // copied.
    return std::move(run.accepted);
}

Expected<std::vector<float>> sample_sparse(std::uint64_t n, std::uint64_t d,
                                           std::span<const float> data,
                                           std::span<const std::uint32_t> classes,
                                           const BatchConfig& config) {
    return sample_sparse_observed(n, d, data, classes, config, BatchObserver{});
}

}  // namespace vantrel
