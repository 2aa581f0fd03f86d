#include "lib/projection.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>

#include "lib/checked.hpp"
#include "lib/errors.hpp"
#include "lib/search.hpp"

namespace vantrel {

namespace {

// Scores below which an iteration runs on the calling thread even when parallel: handing
// so little work to the pool costs more than it saves. The tiles are the same either way.
constexpr std::uint64_t INLINE_SCORES = std::uint64_t{1} << 15;

// Everything a per-point step reads or writes. Each step touches only point k's d values
// and slot k of pairs, converged and convergence_iteration.
struct Run {
    float* points;               // m x d, row-major, moved in place
    std::uint64_t n;
    std::uint64_t d;
    const float* data;           // n x d, row-major
    const float* half_norms;     // n
    const std::uint64_t* classes;  // n
    const std::uint32_t* ids;    // n, the scan filter's class ids
    float tolerance;
    bool track;
    BoundaryPair* pairs;                  // m
    std::uint8_t* converged;              // m
    std::uint64_t* convergence_iteration;  // m when tracked
};

template <class T>
void ensure_size(std::vector<T>& buffer, std::uint64_t count) {
    if (buffer.size() >= count) return;
    std::vector<T>().swap(buffer);
    buffer = make_buffer<T>(count);
}

// What one task needs to search one tile at a time.
struct TileBuffers {
    std::vector<float> packed;         // queries x d: the tile's points, when not contiguous
    std::vector<float> scores;         // queries x rows, row-major, ldc = rows of the row tile
    std::vector<NearestPair> records;  // queries

    void fit(SearchTile tile, std::uint64_t d) {
        ensure_size(packed, checked_mul(tile.queries, d));
        ensure_size(scores, checked_mul(tile.queries, tile.rows));
        ensure_size(records, tile.queries);
    }
};

// Tile buffers kept for the whole run and lent to the tasks of each iteration. An iteration
// runs at most MAX_LIVE_TILES tasks (lanes), each holding one lease, so the pool never has
// more than MAX_LIVE_TILES buffers: at most MAX_LIVE_TILES x TILE_SCORES = BLOCK_ELEMENTS
// scores. In practice it holds one per thread that took part.
class TilePool {
public:
    // Room for every buffer the pool can hold, so that giving one back (from a destructor)
    // never allocates.
    TilePool() { reserve_checked(free_, MAX_LIVE_TILES); }

    std::unique_ptr<TileBuffers> take() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!free_.empty()) {
                std::unique_ptr<TileBuffers> buffers = std::move(free_.back());
                free_.pop_back();
                return buffers;
            }
        }
        return std::make_unique<TileBuffers>();
    }
    void give_back(std::unique_ptr<TileBuffers> buffers) {
        const std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(std::move(buffers));
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<TileBuffers>> free_;
};

// One task's buffers, returned to the pool however the task ends.
class Lease {
public:
    explicit Lease(TilePool& pool) : pool_(pool), buffers_(pool.take()) {}
    ~Lease() { pool_.give_back(std::move(buffers_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    TileBuffers& operator*() const { return *buffers_; }

private:
    TilePool& pool_;
    std::unique_ptr<TileBuffers> buffers_;
};

void mark_converged(const Run& run, std::uint64_t k, std::uint64_t iteration) {
    run.converged[k] = 1;
    if (run.track) run.convergence_iteration[k] = iteration + 1;
}

// One point's step from its finished search record. Only unconverged points get here.
void step_point(const Run& run, std::uint64_t k, const NearestPair& record,
                std::uint64_t iteration) {
    if (!record.found()) {
        run.pairs[k] = NO_PAIR;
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
    const float moved = project_onto_bisector(run.points + k * run.d, run.data, run.d, b, s);
    run.pairs[k] = next;
    if (moved <= run.tolerance) mark_converged(run, k, iteration);
}

// Searches and steps the q points listed in `points` (increasing indices) against every
// row, in row tiles of `rows`, scanning each tile's scores right after its product.
void search_tile(const Run& run, TileBuffers& buf, const std::uint64_t* points, std::uint64_t q,
                 std::uint64_t rows, std::uint64_t iteration) {
    const std::uint64_t d = run.d;
    // Converged points stay out of the product: scattered points are copied together.
    const float* queries = run.points + points[0] * d;
    if (points[q - 1] - points[0] != q - 1) {
        for (std::uint64_t t = 0; t < q; ++t)
            std::copy_n(run.points + points[t] * d, d, buf.packed.data() + t * d);
        queries = buf.packed.data();
    }
    std::fill_n(buf.records.data(), q, NearestPair{});
    for (std::uint64_t b = 0; b < run.n; b += rows) {
        const std::uint64_t r = std::min(rows, run.n - b);
        score_products(queries, q, run.data + b * d, r, d, buf.scores.data());
        for (std::uint64_t t = 0; t < q; ++t)
            scan_rows(buf.records[t], buf.scores.data() + t * r, r, b, run.half_norms,
                      run.classes, run.ids);
    }
    for (std::uint64_t t = 0; t < q; ++t) step_point(run, points[t], buf.records[t], iteration);
}

// Searches and steps the `count` points listed in `active` (increasing indices), one tile
// of tile.queries points per task. Each of at most MAX_LIVE_TILES lanes leases one tile
// buffer and takes tiles from a shared counter until none are left; which lane searches a
// tile does not change its result.
void run_iteration(const Run& run, TilePool& pool, const std::uint64_t* active,
                   std::uint64_t count, SearchTile tile, bool parallel, std::uint64_t iteration) {
    const std::uint64_t tiles = count / tile.queries + (count % tile.queries != 0);
    const std::uint64_t lanes = std::min(tiles, MAX_LIVE_TILES);
    std::atomic<std::uint64_t> next{0};
    const auto lane = [&](std::uint64_t, std::uint64_t) {
        if (next.load(std::memory_order_relaxed) >= tiles) return;
        const Lease lease(pool);
        (*lease).fit(tile, run.d);
        for (std::uint64_t t = next.fetch_add(1); t < tiles; t = next.fetch_add(1)) {
            const std::uint64_t first = t * tile.queries;
            search_tile(run, *lease, active + first, std::min(tile.queries, count - first),
                        tile.rows, iteration);
        }
    };
    const bool spread = parallel && tiles > 1 && checked_mul(count, run.n) >= INLINE_SCORES;
    for_each_range(lanes, spread, 1, lane);
}

ProjectionResult run_engine(std::vector<float> points, std::uint64_t n, std::uint64_t d,
                            std::span<const float> data, std::span<const float> half_norms,
                            std::span<const std::uint64_t> classes, std::uint64_t max_iter,
                            float tolerance, bool parallel, bool track_iterations,
                            const SearchPlan* forced) {
    if (d == 0) raise_fault("projection with zero columns");
    if (points.size() % d != 0) raise_fault("point buffer is not a whole number of points");
    const std::uint64_t m = points.size() / d;
    check_length(data.size(), checked_mul(n, d), "data");
    check_length(half_norms.size(), n, "half norms");
    check_length(classes.size(), n, "classes");

    ProjectionResult result;
    result.pairs = make_buffer<BoundaryPair>(m);
    std::fill(result.pairs.begin(), result.pairs.end(), NO_PAIR);
    result.converged = make_buffer<std::uint8_t>(m);
    if (track_iterations) result.convergence_iteration = make_buffer<std::uint64_t>(m);
    const std::vector<std::uint32_t> ids = filter_ids(classes);

    const Run run{points.data(),   n,
                  d,               data.data(),
                  half_norms.data(), classes.data(),
                  ids.data(),      tolerance,
                  track_iterations, result.pairs.data(),
                  result.converged.data(), result.convergence_iteration.data()};

    // Unconverged points in increasing order; compacted after every iteration.
    std::vector<std::uint64_t> active = make_buffer<std::uint64_t>(m);
    std::iota(active.begin(), active.end(), std::uint64_t{0});
    std::uint64_t count = m;
    TilePool pool;
    std::uint64_t iterations_run = max_iter;
    for (std::uint64_t i = 0; i < max_iter; ++i) {
        if (count > 0) {
            const SearchPlan plan = forced ? *forced : plan_search(count, n);
            run_iteration(run, pool, active.data(), count, tile_search(plan, count, n, d),
                          parallel, i);
        }
        std::uint64_t kept = 0;
        for (std::uint64_t t = 0; t < count; ++t)
            if (!result.converged[active[t]]) active[kept++] = active[t];
        count = kept;
        if (count == 0) {
            iterations_run = i + 1;
            break;
        }
    }
    if (track_iterations)
        for (std::uint64_t& it : result.convergence_iteration)
            if (it == 0) it = iterations_run;
    result.points = std::move(points);
    return result;
}

}  // namespace

float project_onto_bisector(float* x, const float* data, std::uint64_t d, std::uint64_t b,
                            std::uint64_t s) {
    const float* u = data + b * d;
    const float* v = data + s * d;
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

ProjectionResult project_to_boundary(std::vector<float> points, std::uint64_t n, std::uint64_t d,
                                     std::span<const float> data,
                                     std::span<const float> half_norms,
                                     std::span<const std::uint64_t> classes,
                                     std::uint64_t max_iter, float tolerance, bool parallel,
                                     bool track_iterations) {
    return run_engine(std::move(points), n, d, data, half_norms, classes, max_iter, tolerance,
                      parallel, track_iterations, nullptr);
}

ProjectionResult project_to_boundary_planned(std::vector<float> points, std::uint64_t n,
                                             std::uint64_t d, std::span<const float> data,
                                             std::span<const float> half_norms,
                                             std::span<const std::uint64_t> classes,
                                             std::uint64_t max_iter, float tolerance,
                                             bool parallel, bool track_iterations,
                                             const SearchPlan& plan) {
    return run_engine(std::move(points), n, d, data, half_norms, classes, max_iter, tolerance,
                      parallel, track_iterations, &plan);
}

}  // namespace vantrel
