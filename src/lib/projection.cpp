#include "lib/projection.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "lib/checked.hpp"
#include "lib/errors.hpp"
#include "lib/search.hpp"

namespace vantrel {

namespace {

// Largest copy of unconverged query points held at once (floats; 8 MiB). Keeps the packed
// copy small next to the caller's own point buffer however many points there are.
constexpr std::uint64_t PACK_ELEMENTS = std::uint64_t{1} << 21;
// Scores one pool task should scan at least, so that scheduling stays cheap next to the work.
constexpr std::uint64_t TASK_SCORES = 16384;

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

// Buffers reused by every iteration of a run; they only grow, and the old one is released
// before a larger one is made, so at most one score buffer exists.
struct Workspace {
    std::vector<float> packed;        // queries x d, the unconverged points of one block
    std::vector<float> scores;        // queries x rows, row-major, ldc = rows of the block
    std::vector<NearestPair> records;  // queries
};

template <class T>
void ensure_size(std::vector<T>& buffer, std::uint64_t count) {
    if (buffer.size() >= count) return;
    std::vector<T>().swap(buffer);
    buffer = make_buffer<T>(count);
}

// Queries and rows per product for this iteration's `active` unconverged points.
struct Partition {
    std::uint64_t queries;
    std::uint64_t rows;
};

Partition partition_for(const SearchPlan& plan, std::uint64_t active, std::uint64_t n,
                        std::uint64_t d) {
    Partition part{};
    if (plan.direct) {
        if (checked_mul(active, n) > BLOCK_ELEMENTS) raise_fault("direct search exceeds the score bound");
        part = {active, n};
    } else {
        if (plan.rows_per_block == 0 || plan.queries_per_block == 0 ||
            checked_mul(plan.rows_per_block, plan.queries_per_block) > BLOCK_ELEMENTS)
            raise_fault("blocked search exceeds the score bound");
        part = {std::min(active, plan.queries_per_block), std::min(n, plan.rows_per_block)};
    }
    part.queries = std::min(part.queries, std::max<std::uint64_t>(1, PACK_ELEMENTS / d));
    return part;
}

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

// Searches and steps the first `count` points listed in `active` (increasing indices).
// Each query block is copied into `packed` so that converged points stay out of the product.
void run_iteration(const Run& run, Workspace& ws, const std::uint64_t* active,
                   std::uint64_t count, Partition part, bool parallel, std::uint64_t iteration) {
    const std::uint64_t d = run.d;
    for (std::uint64_t a = 0; a < count; a += part.queries) {
        const std::uint64_t q = std::min(part.queries, count - a);
        for (std::uint64_t t = 0; t < q; ++t)
            std::copy_n(run.points + active[a + t] * d, d, ws.packed.data() + t * d);
        std::fill_n(ws.records.data(), q, NearestPair{});
        for (std::uint64_t b = 0; b < run.n; b += part.rows) {
            const std::uint64_t r = std::min(part.rows, run.n - b);
            const bool last = b + r == run.n;
            score_products(ws.packed.data(), q, run.data + b * d, r, d, ws.scores.data());
            const auto body = [&](std::uint64_t lo, std::uint64_t hi) {
                for (std::uint64_t t = lo; t < hi; ++t) {
                    NearestPair& record = ws.records[t];
                    scan_rows(record, ws.scores.data() + t * r, r, b, run.half_norms,
                              run.classes, run.ids);
                    if (last) step_point(run, active[a + t], record, iteration);
                }
            };
            for_each_range(q, parallel, TASK_SCORES / r, body);
        }
    }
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
    Workspace ws;
    std::uint64_t iterations_run = max_iter;
    for (std::uint64_t i = 0; i < max_iter; ++i) {
        if (count > 0) {
            const SearchPlan plan = forced ? *forced : plan_search(count, n);
            const Partition part = partition_for(plan, count, n, d);
            ensure_size(ws.packed, checked_mul(part.queries, d));
            ensure_size(ws.scores, checked_mul(part.queries, part.rows));
            ensure_size(ws.records, part.queries);
            run_iteration(run, ws, active.data(), count, part, parallel, i);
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
