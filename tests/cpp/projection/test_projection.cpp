#include "projection/projection.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>


#include "../exact_distance.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "search/search.hpp"

namespace vantrel {
namespace {

using reference::squared_distance;

TEST(ProjectOntoBisector, ExactMoveAndSquaredDisplacement) {
    const std::vector<float> data = {0.0f, 0.0f, 2.0f, 0.0f};
    std::vector<float> x = {0.5f, -1.0f};
    EXPECT_EQ(project_onto_bisector(x.data(), data.data(), 2, 0, 1), 0.25f);
    EXPECT_EQ(x, (std::vector<float>{1.0f, -1.0f}));
    // Already on the bisector: no displacement.
    EXPECT_EQ(project_onto_bisector(x.data(), data.data(), 2, 1, 0), 0.0f);
    EXPECT_EQ(x, (std::vector<float>{1.0f, -1.0f}));
}

TEST(ProjectOntoBisector, LandsEquidistantAndReportsTheMove) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
    for (std::uint64_t d : {1u, 3u, 17u}) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<float> data(2 * d);
            std::vector<float> x(d);
            for (float& v : data) v = coord(rng);
            for (float& v : x) v = coord(rng);
            const std::vector<float> before = x;
            const float moved = project_onto_bisector(x.data(), data.data(), d, 0, 1);
            const double to_u = squared_distance(x.data(), data.data(), d);
            const double to_v = squared_distance(x.data(), data.data() + d, d);
            EXPECT_NEAR(to_u, to_v, 1e-6);
            EXPECT_NEAR(moved, squared_distance(x.data(), before.data(), d), 1e-6);
        }
    }
}

TEST(ProjectOntoBisector, CoincidingRowsGiveInfinityAndNoMove) {
    const std::vector<float> data = {0.25f, -0.5f, 0.25f, -0.5f};
    std::vector<float> x = {0.1f, 0.2f};
    EXPECT_EQ(project_onto_bisector(x.data(), data.data(), 2, 0, 1),
              std::numeric_limits<float>::infinity());
    EXPECT_EQ(x, (std::vector<float>{0.1f, 0.2f}));
}

// Rows u = (0, 0) and w = (1, 0.3) of class 0, v = (2, 0) of class 1. A start at (0.5, -1)
// has the pair (u, v) and moves by exactly 0.25 to (1, -1), where w is nearer than u, so a
// fresh search there finds (v, w) instead. A start at (-2, 0) moves by 9 to (1, 0) and keeps
// changing pairs after that.
// Runs the engine over the rows with the search options.
ProjectionResult project(std::vector<float> starts, std::uint64_t n, std::uint64_t d,
                         const std::vector<float>& rows, const std::vector<std::uint32_t>& classes,
                         const std::vector<float>& half, const EngineOptions& options,
                         const SearchOptions& search = {}) {
    const NearestSearch engine_search(
        SearchData{.n = n, .d = d, .points = rows, .classes = classes, .half_norms = half}, search);
    return project_to_boundary(std::move(starts), engine_search, options);
}

EngineOptions options(std::uint64_t max_iter, float tol, bool parallel, bool track) {
    return EngineOptions{.max_iter = max_iter,
                         .scaled_tol = tol,
                         .parallel = parallel,
                         .track_iterations = track};
}

struct Fixture {
    std::vector<float> data = {0.0f, 0.0f, 2.0f, 0.0f, 1.0f, 0.3f};
    std::vector<std::uint32_t> classes = {0, 1, 0};
    std::vector<float> half = half_squared_norms(data, 3, 2);

    ProjectionResult run(std::vector<float> starts, std::uint64_t max_iter, float tol,
                         bool parallel = false, bool track = true) const {
        return project(std::move(starts), 3, 2, data, classes, half,
                       options(max_iter, tol, parallel, track));
    }
};

TEST(ProjectToBoundary, ConvergedPointIsFrozen) {
    const Fixture f;
    const ProjectionResult r = f.run({0.5f, -1.0f, -2.0f, 0.0f}, 10, 0.25f);
    EXPECT_EQ(r.points[0], 1.0f);
    EXPECT_EQ(r.points[1], -1.0f);
    EXPECT_EQ(r.pairs[0], (BoundaryPair{0, 1}));
    EXPECT_EQ(r.converged[0], 1);
    EXPECT_EQ(r.convergence_iteration[0], 1u);
    EXPECT_EQ(r.convergence_iteration[1], 2u);  // the run went on after point 0 froze

    // The frozen position would have found another pair.
    const ProjectionResult fresh = f.run({1.0f, -1.0f}, 1, 0.25f);
    EXPECT_EQ(fresh.pairs[0], (BoundaryPair{1, 2}));
}

TEST(ProjectToBoundary, ToleranceComparisonIncludesEquality) {
    const Fixture f;
    const float below = std::nextafter(0.25f, 0.0f);
    const ProjectionResult r = f.run({0.5f, -1.0f}, 1, below);
    EXPECT_EQ(r.converged[0], 0);
    EXPECT_EQ(r.convergence_iteration[0], 1u);
    EXPECT_EQ(f.run({0.5f, -1.0f}, 1, 0.25f).converged[0], 1);
}

TEST(ProjectToBoundary, SingleIterationMovesEveryPointOnce) {
    const Fixture f;
    const std::vector<float> starts = {0.5f, -1.0f, -2.0f, 0.0f, 1.0f, 0.35f};
    const ProjectionResult r = f.run(starts, 1, 0.3f);
    EXPECT_EQ(r.points[0], 1.0f);  // moved by 0.25 <= 0.3
    EXPECT_EQ(r.points[2], 1.0f);  // moved by 9
    EXPECT_EQ(r.points[3], 0.0f);
    EXPECT_EQ(r.converged, (std::vector<std::uint8_t>{1, 0, 1}));  // the last moved by ~0.29
    EXPECT_EQ(r.convergence_iteration, (std::vector<std::uint64_t>{1, 1, 1}));
    // Point 1's nearest row is u (index 0) and its other-class row v (1); point 2's nearest
    // is w (2) and its other-class row v (1): the smaller index comes first either way.
    EXPECT_EQ(r.pairs[1], (BoundaryPair{0, 1}));
    EXPECT_EQ(r.pairs[2], (BoundaryPair{1, 2}));
}

TEST(ProjectToBoundary, ZeroToleranceConvergesWhenThePairRepeats) {
    // 1-D rows 0 (class 0) and 1 (class 1). 0.2 moves to 0.5 in the first iteration, then
    // the second finds the same pair and converges without a move. 0.5 is on the bisector
    // already: equal scores, row 0 first, displacement exactly 0.
    const std::vector<float> data = {0.0f, 1.0f};
    const std::vector<std::uint32_t> classes = {0, 1};
    const std::vector<float> half = half_squared_norms(data, 2, 1);
    const ProjectionResult r =
        project({0.2f, 0.5f}, 2, 1, data, classes, half, options(5, 0.0f, false, true));
    EXPECT_EQ(r.points, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(r.converged, (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(r.convergence_iteration, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(r.pairs[0], (BoundaryPair{0, 1}));
    EXPECT_EQ(r.pairs[1], (BoundaryPair{0, 1}));
}

TEST(ProjectToBoundary, NoOtherClassLeavesPointsUnconverged) {
    const std::vector<float> data = {0.0f, 1.0f, 3.0f};
    const std::vector<std::uint32_t> classes = {2, 2, 2};
    const std::vector<float> half = half_squared_norms(data, 3, 1);
    const ProjectionResult r =
        project({0.7f, -4.0f}, 3, 1, data, classes, half, options(4, 1.0f, true, true));
    EXPECT_EQ(r.points, (std::vector<float>{0.7f, -4.0f}));
    EXPECT_EQ(r.pairs, (std::vector<BoundaryPair>{NO_PAIR, NO_PAIR}));
    EXPECT_EQ(r.converged, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(r.convergence_iteration, (std::vector<std::uint64_t>{4, 4}));
}

TEST(ProjectToBoundary, UntrackedRunAndEmptyBatch) {
    const Fixture f;
    const ProjectionResult r = f.run({0.5f, -1.0f}, 3, 0.25f, false, false);
    EXPECT_TRUE(r.convergence_iteration.empty());
    const ProjectionResult empty = f.run({}, 3, 0.0f);
    EXPECT_TRUE(empty.points.empty());
    EXPECT_TRUE(empty.pairs.empty());
}

TEST(ProjectToBoundary, InconsistentBuffersAreFaults) {
    const Fixture f;
    const std::vector<float> short_half = {0.0f, 0.0f};
    const std::vector<std::uint32_t> short_classes = {0, 1};
    EXPECT_THROW(project({0.0f, 0.0f}, 3, 2, f.data, f.classes, short_half, options(1, 0, false, false)),
                 Fault);
    EXPECT_THROW(project({0.0f, 0.0f}, 3, 2, f.data, short_classes, f.half, options(1, 0, false, false)),
                 Fault);
    EXPECT_THROW(project({0.0f, 0.0f, 1.0f}, 3, 2, f.data, f.classes, f.half,
                         options(1, 0, false, false)),
                 Fault);
}

// Random labelled data in [-0.5, 0.5]^d and m start points in the same box.
struct RandomProblem {
    std::uint64_t n;
    std::uint64_t d;
    std::vector<float> data;
    std::vector<std::uint32_t> classes;
    std::vector<float> half;
    std::vector<float> starts;

    RandomProblem(std::uint64_t n_, std::uint64_t d_, std::uint64_t m, std::uint32_t k,
                  unsigned seed)
        : n(n_), d(d_), data(n_ * d_), classes(n_), starts(m * d_) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
        for (float& v : data) v = coord(rng);
        for (float& v : starts) v = coord(rng);
        for (std::uint32_t& c : classes) c = static_cast<std::uint32_t>(rng() % k);
        half = half_squared_norms(data, n, d);
    }

    // The search is built on the pool too when parallel.
    ProjectionResult run(bool parallel, std::uint64_t max_iter = 50,
                         SearchOptions search = {}) const {
        search.parallel = parallel;
        return project(starts, n, d, data, classes, half, options(max_iter, 0.0f, parallel, true),
                       search);
    }
};

void expect_identical(const ProjectionResult& a, const ProjectionResult& b) {
    ASSERT_EQ(a.points.size(), b.points.size());
    for (std::size_t i = 0; i < a.points.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a.points[i]), std::bit_cast<std::uint32_t>(b.points[i]))
            << "value " << i;
    EXPECT_EQ(a.pairs, b.pairs);
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_EQ(a.convergence_iteration, b.convergence_iteration);
}

const SearchOptions FUSED{.path = SearchPath::fused};
const SearchOptions TREE{.path = SearchPath::tree};

// Serial runs and pool runs with 1, 2 and 7 threads, on each path: bit for bit the same.
// The last case has blocks too few for 7 threads: each block's search is spread.
TEST(ProjectToBoundary, ParallelAndSerialAreBitIdentical) {
    struct Case {
        std::uint64_t n, d, m;
        std::uint32_t k;
    };
    for (const Case& c : {Case{3000, 33, 300, 4}, Case{4000, 2, 700, 3}, Case{2500, 5, 1000, 7},
                          Case{40000, 2, 300, 2}, Case{20000, 64, 300, 3},
                          Case{30000, 16, 40, 3}}) {
        const RandomProblem p(c.n, c.d, c.m, c.k, 12);
        for (const SearchOptions& search : {SearchOptions{}, FUSED, TREE}) {
            SCOPED_TRACE(testing::Message() << "d=" << c.d << " path " << static_cast<int>(search.path));
            const ProjectionResult serial = p.run(false, 30, search);
            for (int threads : {1, 2, 7}) {
                SCOPED_TRACE(threads);
                const ThreadLimit limit(threads);
                expect_identical(p.run(true, 30, search), serial);
            }
        }
    }
}

TEST(ProjectToBoundary, SettledPointsLieBetweenTheirPair) {
    const RandomProblem p(700, 5, 400, 3, 11);
    const ProjectionResult serial = p.run(false);
    std::uint64_t settled = 0;
    for (std::uint64_t k = 0; k < 400; ++k) {
        if (!serial.converged[k]) continue;
        ++settled;
        const float* x = serial.points.data() + k * p.d;
        EXPECT_NEAR(squared_distance(x, p.data.data() + serial.pairs[k].lo * p.d, p.d),
                    squared_distance(x, p.data.data() + serial.pairs[k].hi * p.d, p.d), 1e-5);
        EXPECT_NE(p.classes[serial.pairs[k].lo], p.classes[serial.pairs[k].hi]);
    }
    EXPECT_GT(settled, 300u);
}

// The fused and tree paths find the same rows, so whole runs agree bit for bit.
TEST(ProjectToBoundary, PathsGiveTheSameRun) {
    for (std::uint64_t d : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(d);
        const RandomProblem p(6000, d, 500, 3, 31);
        expect_identical(p.run(true, 40, TREE), p.run(true, 40, FUSED));
    }
}

TEST(ProjectToBoundary, RunEqualsItsPointsRunAlone) {
    // A point's moves depend on nothing but its own searches, whichever other points share
    // its blocks. A short run leaves points unconverged, which then report the iterations
    // the whole run made.
    const RandomProblem p(500, 6, 100, 3, 21);
    for (std::uint64_t max_iter : {3u, 30u}) {
        SCOPED_TRACE(max_iter);
        const ProjectionResult all = p.run(true, max_iter);
        std::uint64_t unconverged = 0;
        for (std::uint64_t k = 0; k < 100; ++k) {
            const std::vector<float> start(p.starts.begin() + k * p.d, p.starts.begin() + (k + 1) * p.d);
            const ProjectionResult alone = project(start, p.n, p.d, p.data, p.classes, p.half,
                                                   options(max_iter, 0.0f, false, true));
            for (std::uint64_t t = 0; t < p.d; ++t)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(all.points[k * p.d + t]),
                          std::bit_cast<std::uint32_t>(alone.points[t]));
            EXPECT_EQ(all.pairs[k], alone.pairs[0]);
            EXPECT_EQ(all.converged[k], alone.converged[0]);
            EXPECT_EQ(all.convergence_iteration[k],
                      alone.converged[0] ? alone.convergence_iteration[0] : max_iter);
            unconverged += alone.converged[0] == 0;
        }
        if (max_iter == 3) {
            EXPECT_GT(unconverged, 0u);
        }
    }
}

// Copies of one row of class 0 and one row of class 1: every copy scores alike, so every
// point finds the first copy and the class-1 row, whatever the column count.
TEST(ProjectToBoundary, IdenticalRowsTieExactly) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
    for (std::uint64_t d : {2u, 37u, 300u}) {
        for (std::uint64_t copies : {30u, 200u}) {
            SCOPED_TRACE(testing::Message() << "d=" << d << " copies=" << copies);
            std::vector<float> row(d), other(d);
            for (float& v : row) v = coord(rng);
            for (float& v : other) v = coord(rng);
            std::vector<float> data;
            for (std::uint64_t c = 0; c < copies; ++c) data.insert(data.end(), row.begin(), row.end());
            data.insert(data.end(), other.begin(), other.end());
            std::vector<std::uint32_t> classes(copies, 0);
            classes.push_back(1);
            const std::vector<float> half = half_squared_norms(data, copies + 1, d);
            std::vector<float> starts(100 * d);
            for (float& v : starts) v = coord(rng);
            for (const SearchOptions& search : {SearchOptions{}, FUSED, TREE}) {
                const ProjectionResult r = project(starts, copies + 1, d, data, classes, half,
                                                   options(10, 0.0f, true, true), search);
                for (std::uint64_t k = 0; k < 100; ++k) {
                    ASSERT_EQ(r.pairs[k], (BoundaryPair{0, copies})) << k;
                    ASSERT_TRUE(r.converged[k]) << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vantrel
