#include "projection/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "projection/space_order.hpp"

namespace vantrel {

namespace {

// Scores below which an iteration runs on the calling thread even when parallel: handing
// so little work to the pool costs more than it saves.
constexpr std::uint64_t INLINE_SCORES = std::uint64_t{1} << 15;
// An iteration's points are split into this many blocks when there are few of them, so that
// a few hundred points still give every core work, but into no more blocks than there are
// threads to run them: every block reads all the rows, so each block more is another pass
// over them. Blocks keep at least MIN_BLOCK points. With rows beyond the cores' caches
// (LARGE_DATA values and more, 4 MiB) the blocks are as large as two blocks allow: memory
// traffic, not the cores, would bound smaller ones.
constexpr std::uint64_t SPLIT_BLOCKS = 8;
constexpr std::uint64_t SPLIT_BLOCKS_LARGE = 2;
constexpr std::uint64_t MIN_BLOCK = 8;
constexpr std::uint64_t LARGE_DATA = std::uint64_t{1} << 20;
// Row values from which a search spreads over the pool when blocks are too few for the
// threads (1 MiB): below it a task would hold too little work.
constexpr std::uint64_t SPREAD_DATA = std::uint64_t{1} << 18;

// Everything a per-point step reads or writes. Each step touches only point k's d values
// and slot k of pairs, converged and convergence_iteration.
struct Run {
    float* points;  // m x d, row-major, moved in place
    std::uint64_t n;  // rows searched
    std::uint64_t d;
    const NearestSearch* search;  // one of search and round
    RoundSearch* round;
    float scaled_tol;
    bool track;
    const std::uint8_t* movable;  // d flags, or null: every column moves
    const Interruption* interruption;
    BoundaryPair* pairs;                   // m
    SearchHint* hints;                     // m: each point's last pair, for a local search
    std::uint8_t* converged;               // m
    std::uint64_t* convergence_iteration;  // m when tracked
};

// A point's converged flag while it cannot cross its pair's bisector: out of the run, and
// reported as not converged.
constexpr std::uint8_t STOPPED = 2;

void mark_converged(const Run& run, std::uint64_t k, std::uint64_t iteration) {
    run.converged[k] = 1;
    if (run.track) run.convergence_iteration[k] = iteration + 1;
}

// One point's step from its search record. Only unconverged points get here.
void step_point(const Run& run, std::uint64_t k, const NearestPair& record,
                std::uint64_t iteration) {
    if (!record.found()) {
        run.pairs[k] = NO_PAIR;
        if (run.hints) run.hints[k] = SearchHint{};
        return;
    }
    const std::uint64_t b = record.best_index;
    const std::uint64_t s = record.second_index;
    check_index(b, run.n, "nearest row");
    check_index(s, run.n, "nearest other-class row");
    const BoundaryPair next{std::min(b, s), std::max(b, s)};
    if (next == run.pairs[k]) {
        mark_converged(run, k, iteration);
        return;
    }
    const std::uint64_t d = run.d;
    const float* u = record.best_row;
    const float* v = record.second_row;
    float moved = 0.0f;
    if (run.movable == nullptr) {
        moved = project_between(run.points + k * d, u, v, d);
    } else if (!project_within(run.points + k * d, u, v, d, run.movable, moved)) {
        run.converged[k] = STOPPED;
    }
    run.pairs[k] = next;
    if (run.hints) run.hints[k] = record.hint();
    if (run.converged[k] == 0 && moved <= run.scaled_tol) mark_converged(run, k, iteration);
}

// Searches and steps the q <= MAX_QUERIES points listed in `points`; spread: the search
// spreads its work over the pool (see NearestSearch::find_spread).
void step_block(const Run& run, const std::uint64_t* points, std::uint64_t q,
                std::uint64_t iteration, bool spread) {
    const float* queries[NearestSearch::MAX_QUERIES];
    NearestPair records[NearestSearch::MAX_QUERIES];
    // A point moves little between iterations: its last pair starts its search (a point
    // without one has an empty hint).
    SearchHint hints[NearestSearch::MAX_QUERIES];
    for (std::uint64_t t = 0; t < q; ++t) {
        queries[t] = run.points + points[t] * run.d;
        hints[t] = run.hints[points[t]];
    }
    if (spread)
        run.search->find_spread(queries, q, records, hints);
    else
        run.search->find(queries, q, records, hints);
    for (std::uint64_t t = 0; t < q; ++t) step_point(run, points[t], records[t], iteration);
}

// Points per block for `count` unconverged points, rows of `values` values in all and
// `threads` threads.
std::uint64_t block_size(std::uint64_t count, std::uint64_t values, std::uint64_t threads) {
    const std::uint64_t split = std::clamp<std::uint64_t>(
        threads, 1, values >= LARGE_DATA ? SPLIT_BLOCKS_LARGE : SPLIT_BLOCKS);
    return std::clamp((count + split - 1) / split, MIN_BLOCK,
                      NearestSearch::MAX_QUERIES);
}

// The iteration of a round search: every listed point searched at once, then stepped. The
// steps are cheap next to the search, which runs elsewhere.
void run_round(const Run& run, const std::uint64_t* active, std::uint64_t count, bool parallel,
               std::uint64_t iteration) {
    std::vector<NearestPair> records = make_buffer<NearestPair>(count);
    run.round->find_round(run.points, active, count, records.data());
    for_each_range(count, parallel && count > MIN_BLOCK, MIN_BLOCK,
                   [&](std::uint64_t begin, std::uint64_t end) {
                       for (std::uint64_t t = begin; t < end; ++t)
                           step_point(run, active[t], records[t], iteration);
                   });
}

// Whether an iteration of `blocks` blocks, fewer than the threads, should search them one
// after another, each spread over the pool, instead: for rows enough that a spread search's
// tasks (parts of the classes, or queries on the tree path) hold work enough each, and
// outnumber the blocks twice over (the blocks then run one after another).
bool spread_pays(const Run& run, std::uint64_t blocks) {
    return checked_mul(run.n, run.d) >= SPREAD_DATA && run.search->spread_tasks() > 2 * blocks;
}

// Searches and steps the `count` points listed in `active` (increasing indices), one block
// per task; where the blocks are fewer than the threads, one block at a time, each block's
// search spread over the pool.
void run_iteration(const Run& run, const std::uint64_t* active, std::uint64_t count,
                   bool parallel, std::uint64_t iteration) {
    if (run.round != nullptr) return run_round(run, active, count, parallel, iteration);
    const std::uint64_t threads = parallel ? pool_threads() : 1;
    std::uint64_t size = block_size(count, checked_mul(run.n, run.d), threads);
    std::uint64_t blocks = (count + size - 1) / size;
    const bool worth = parallel && checked_mul(count, run.n) >= INLINE_SCORES;
    if (worth && blocks < threads && spread_pays(run, blocks)) {
        blocks = (count + NearestSearch::MAX_QUERIES - 1) / NearestSearch::MAX_QUERIES;
        size = (count + blocks - 1) / blocks;
        for (std::uint64_t first = 0; first < count; first += size) {
            check_interruption(run.interruption);
            step_block(run, active + first, std::min(size, count - first), iteration, true);
        }
        return;
    }
    for_each_range(blocks, worth && blocks > 1, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t b = begin; b < end; ++b) {
            check_interruption(run.interruption);
            const std::uint64_t first = b * size;
            step_block(run, active + first, std::min(size, count - first), iteration, false);
        }
    });
}

}  // namespace

float project_onto_bisector(float* x, const float* data, std::uint64_t d, std::uint64_t b,
                            std::uint64_t s) {
    return project_between(x, data + b * d, data + s * d, d);
}

float project_between(float* x, const float* u, const float* v, std::uint64_t d) {
    double num = 0.0;
    double den = 0.0;
    for (std::uint64_t t = 0; t < d; ++t) {
        const double delta = static_cast<double>(v[t]) - static_cast<double>(u[t]);
        const double mid = static_cast<double>(u[t]) + 0.5 * delta;
        num += (static_cast<double>(x[t]) - mid) * delta;
        den += delta * delta;
    }
    if (den == 0.0) return std::numeric_limits<float>::infinity();
    const double lambda = num / den;
    for (std::uint64_t t = 0; t < d; ++t) {
        const double delta = static_cast<double>(v[t]) - static_cast<double>(u[t]);
        x[t] = static_cast<float>(static_cast<double>(x[t]) - delta * lambda);
    }
    return static_cast<float>(den * (lambda * lambda));
}

bool project_within(float* x, const float* u, const float* v, std::uint64_t d,
                    const std::uint8_t* movable, float& moved) {
    double num = 0.0;
    double den = 0.0;
    for (std::uint64_t t = 0; t < d; ++t) {
        const double delta = static_cast<double>(v[t]) - static_cast<double>(u[t]);
        const double mid = static_cast<double>(u[t]) + 0.5 * delta;
        num += (static_cast<double>(x[t]) - mid) * delta;
        if (movable[t] != 0) den += delta * delta;
    }
    if (den == 0.0) return false;
    const double lambda = num / den;
    for (std::uint64_t t = 0; t < d; ++t) {
        if (movable[t] == 0) continue;
        const double delta = static_cast<double>(v[t]) - static_cast<double>(u[t]);
        x[t] = static_cast<float>(static_cast<double>(x[t]) - delta * lambda);
    }
    moved = static_cast<float>(den * (lambda * lambda));
    return true;
}

ProjectionResult project_to_boundary(std::vector<float> points, const NearestSearch& search,
                                     const EngineOptions& options) {
    return project_to_boundary(std::move(points), SearchSource{.local = &search}, options);
}

namespace {

// Per point, the distance to the nearer row of its last pair, whose rows its hint holds; the
// rows are the search's own, so the distance is the one the search ranks by.
std::vector<double> pair_distances(const Run& run, std::uint64_t m, bool parallel) {
    if (run.hints == nullptr) raise_fault("pair distances without a local search");
    std::vector<double> out = make_buffer<double>(m);
    const std::uint64_t d = run.d;
    for_each_range(m, parallel && m > MIN_BLOCK * 8, MIN_BLOCK * 8, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t k = begin; k < end; ++k) {
            const SearchHint& pair = run.hints[k];
            if (pair.first.row == nullptr || pair.second.row == nullptr) {
                out[k] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            const float* x = run.points + k * d;
            out[k] = std::sqrt(std::min(exact_distance(x, 1, pair.first.row, d),
                                        exact_distance(x, 1, pair.second.row, d)));
        }
    });
    return out;
}

// The run itself, over the points in their order: m = points.size() / d points in all.
ProjectionResult run_engine(std::vector<float> points, SearchSource source,
                            const EngineOptions& options, std::uint64_t n, std::uint64_t d) {
    const std::uint64_t m = points.size() / d;
    ProjectionResult result;
    result.pairs = make_buffer<BoundaryPair>(m);
    std::fill(result.pairs.begin(), result.pairs.end(), NO_PAIR);
    result.converged = make_buffer<std::uint8_t>(m);
    if (options.track_iterations) result.convergence_iteration = make_buffer<std::uint64_t>(m);

    // Only a local search takes hints.
    std::vector<SearchHint> hints = make_buffer<SearchHint>(source.local ? m : 0);
    const Run run{.points = points.data(),
                  .n = n,
                  .d = d,
                  .search = source.local,
                  .round = source.round,
                  .scaled_tol = options.scaled_tol,
                  .track = options.track_iterations,
                  .movable = options.movable.empty() ? nullptr : options.movable.data(),
                  .interruption = options.interruption,
                  .pairs = result.pairs.data(),
                  .hints = source.local ? hints.data() : nullptr,
                  .converged = result.converged.data(),
                  .convergence_iteration = result.convergence_iteration.data()};

    // Unconverged points in increasing order; compacted after every iteration.
    std::vector<std::uint64_t> active = make_buffer<std::uint64_t>(m);
    std::iota(active.begin(), active.end(), std::uint64_t{0});
    std::uint64_t count = m;
    std::uint64_t converged = 0;
    std::uint64_t iterations_run = options.max_iter;
    if (options.report_progress) report_progress(options.interruption, 0, m);
    for (std::uint64_t i = 0; i < options.max_iter; ++i) {
        // On the calling thread, which may find no block of its own to run on the pool.
        check_interruption(options.interruption);
        if (count > 0) run_iteration(run, active.data(), count, options.parallel, i);
        std::uint64_t kept = 0;
        for (std::uint64_t t = 0; t < count; ++t) {
            const std::uint8_t flag = result.converged[active[t]];
            if (flag == 0) active[kept++] = active[t];
            converged += flag == 1;
        }
        count = kept;
        if (options.report_progress) report_progress(options.interruption, converged, m);
        if (count == 0) {
            iterations_run = i + 1;
            break;
        }
    }
    if (run.movable != nullptr)
        for (std::uint8_t& flag : result.converged)
            if (flag == STOPPED) flag = 0;
    if (options.track_iterations)
        for (std::uint64_t& it : result.convergence_iteration)
            if (it == 0) it = iterations_run;
    if (options.pair_distances) result.distances = pair_distances(run, m, options.parallel);
    result.points = std::move(points);
    return result;
}

// The points (m x d) in the given order: point order[i] at place i.
std::vector<float> in_order(const std::vector<float>& points, std::span<const std::uint64_t> order,
                            std::uint64_t d) {
    std::vector<float> placed = make_buffer<float>(points.size());
    for (std::uint64_t i = 0; i < order.size(); ++i)
        std::copy_n(points.data() + order[i] * d, d, placed.data() + i * d);
    return placed;
}

// A run's result over points in the given order, each value back at its point's place.
ProjectionResult put_back(const ProjectionResult& placed, std::span<const std::uint64_t> order,
                          std::uint64_t d) {
    ProjectionResult result;
    result.points = make_buffer<float>(placed.points.size());
    result.pairs = make_buffer<BoundaryPair>(order.size());
    result.converged = make_buffer<std::uint8_t>(order.size());
    result.convergence_iteration = make_buffer<std::uint64_t>(placed.convergence_iteration.size());
    result.distances = make_buffer<double>(placed.distances.size());
    const bool tracked = !placed.convergence_iteration.empty();
    const bool measured = !placed.distances.empty();
    for (std::uint64_t i = 0; i < order.size(); ++i) {
        const std::uint64_t k = order[i];
        std::copy_n(placed.points.data() + i * d, d, result.points.data() + k * d);
        result.pairs[k] = placed.pairs[i];
        result.converged[k] = placed.converged[i];
        if (tracked) result.convergence_iteration[k] = placed.convergence_iteration[i];
        if (measured) result.distances[k] = placed.distances[i];
    }
    return result;
}

}  // namespace

ProjectionResult project_to_boundary(std::vector<float> points, SearchSource source,
                                     const EngineOptions& options) {
    if ((source.local == nullptr) == (source.round == nullptr))
        raise_fault("projection needs exactly one search");
    const std::uint64_t n = source.local ? source.local->data().n : source.round->rows();
    const std::uint64_t d = source.local ? source.local->data().d : source.round->columns();
    if (d == 0) raise_fault("projection with zero columns");
    if (options.max_iter == 0) raise_fault("projection with no iteration");
    if (points.size() % d != 0) raise_fault("point buffer is not a whole number of points");
    if (!options.movable.empty()) check_length(options.movable.size(), d, "movable columns");
    if (source.local == nullptr || source.local->path() != SearchPath::tree)
        return run_engine(std::move(points), source, options, n, d);
    // A tree search runs over the points in the order of their start points on a
    // space-filling curve: a block's points then lie together in space, where their walks
    // share nodes, and in memory, where each thread writes lines of its own. The points
    // keep that order closely enough as they move.
    const std::vector<std::uint64_t> order = space_order(points.data(), points.size() / d, d);
    std::vector<float> placed = in_order(points, order, d);
    points = std::vector<float>();
    return put_back(run_engine(std::move(placed), source, options, n, d), order, d);
}

}  // namespace vantrel
