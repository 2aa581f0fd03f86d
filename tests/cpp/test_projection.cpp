#include "lib/projection.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "lib/errors.hpp"
#include "lib/search.hpp"

namespace vantrel {
namespace {

double squared_distance(const float* a, const float* b, std::uint64_t d) {
    double sum = 0.0;
    for (std::uint64_t t = 0; t < d; ++t) {
        const double diff = static_cast<double>(a[t]) - static_cast<double>(b[t]);
        sum += diff * diff;
    }
    return sum;
}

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
struct Fixture {
    std::vector<float> data = {0.0f, 0.0f, 2.0f, 0.0f, 1.0f, 0.3f};
    std::vector<std::uint64_t> classes = {0, 1, 0};
    std::vector<float> half = half_squared_norms(data, 3, 2);

    ProjectionResult run(std::vector<float> starts, std::uint64_t max_iter, float tol,
                         bool parallel = false, bool track = true) const {
        return project_to_boundary(std::move(starts), 3, 2, data, half, classes, max_iter, tol,
                                   parallel, track);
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
    const std::vector<std::uint64_t> classes = {0, 1};
    const std::vector<float> half = half_squared_norms(data, 2, 1);
    const ProjectionResult r =
        project_to_boundary({0.2f, 0.5f}, 2, 1, data, half, classes, 5, 0.0f, false, true);
    EXPECT_EQ(r.points, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(r.converged, (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(r.convergence_iteration, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(r.pairs[0], (BoundaryPair{0, 1}));
    EXPECT_EQ(r.pairs[1], (BoundaryPair{0, 1}));
}

TEST(ProjectToBoundary, NoOtherClassLeavesPointsUnconverged) {
    const std::vector<float> data = {0.0f, 1.0f, 3.0f};
    const std::vector<std::uint64_t> classes = {2, 2, 2};
    const std::vector<float> half = half_squared_norms(data, 3, 1);
    const ProjectionResult r =
        project_to_boundary({0.7f, -4.0f}, 3, 1, data, half, classes, 4, 1.0f, true, true);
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
    const std::vector<std::uint64_t> short_classes = {0, 1};
    EXPECT_THROW(project_to_boundary({0.0f, 0.0f}, 3, 2, f.data, short_half, f.classes, 1, 0.0f,
                                     false, false),
                 Fault);
    EXPECT_THROW(project_to_boundary({0.0f, 0.0f}, 3, 2, f.data, f.half, short_classes, 1, 0.0f,
                                     false, false),
                 Fault);
    EXPECT_THROW(project_to_boundary({0.0f, 0.0f, 1.0f}, 3, 2, f.data, f.half, f.classes, 1,
                                     0.0f, false, false),
                 Fault);
    EXPECT_THROW(project_to_boundary({0.0f}, 3, 0, f.data, f.half, f.classes, 1, 0.0f, false,
                                     false),
                 Fault);
    EXPECT_THROW(project_to_boundary_planned({0.0f, 0.0f}, 3, 2, f.data, f.half, f.classes, 1,
                                             0.0f, false, false, SearchPlan{false, 4096, 4096}),
                 Fault);
}

// Random labelled data in [-0.5, 0.5]^d and m start points in the same box.
struct RandomProblem {
    std::uint64_t n;
    std::uint64_t d;
    std::vector<float> data;
    std::vector<std::uint64_t> classes;
    std::vector<float> half;
    std::vector<float> starts;

    RandomProblem(std::uint64_t n_, std::uint64_t d_, std::uint64_t m, std::uint64_t k,
                  unsigned seed, bool integers = false)
        : n(n_), d(d_), data(n_ * d_), classes(n_), starts(m * d_) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
        std::uniform_int_distribution<int> grid(-20, 20);
        for (float& v : data) v = integers ? static_cast<float>(grid(rng)) : coord(rng);
        for (float& v : starts) v = integers ? static_cast<float>(grid(rng)) : coord(rng);
        for (std::uint64_t& c : classes) c = rng() % k;
        half = half_squared_norms(data, n, d);
    }

    ProjectionResult run(bool parallel, std::uint64_t max_iter = 50, float tol = 0.0f) const {
        return project_to_boundary(starts, n, d, data, half, classes, max_iter, tol, parallel,
                                   true);
    }
    ProjectionResult run_planned(const SearchPlan& plan, std::uint64_t max_iter) const {
        return project_to_boundary_planned(starts, n, d, data, half, classes, max_iter, 0.0f,
                                           true, true, plan);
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

TEST(ProjectToBoundary, ParallelAndSerialAreBitIdentical) {
    // Many query tiles and row tiles, with enough columns that the products' rounding
    // depends on their shape.
    const RandomProblem wide(3000, 33, 300, 4, 12);
    const SearchTile tile = tile_search(plan_search(300, 3000), 300, 3000, 33);
    ASSERT_LT(tile.queries, 300u);
    ASSERT_LT(tile.rows, 3000u);
    expect_identical(wide.run(true, 20), wide.run(false, 20));

    const RandomProblem p(700, 5, 400, 3, 11);
    const ProjectionResult serial = p.run(false);
    expect_identical(p.run(true), serial);
    // Most points settle; every settled point is equidistant from its pair.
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

TEST(ProjectToBoundary, DirectAndBlockedSearchAgree) {
    // d = 1: each score is one rounded product, the same in every shape of the matrix
    // product, so the whole run must match bit for bit. 100 queries with H = 13 leave a last
    // query block of 9; R = 7 leaves a last row block of 1 of the 50 rows.
    const RandomProblem line(50, 1, 100, 3, 5);
    const ProjectionResult direct = line.run_planned(SearchPlan{true, 0, 0}, 30);
    const SearchPlan plans[] = {{false, 7, 13}, {false, 50, 17}, {false, 1, 1}, {false, 2048, 100}};
    for (const SearchPlan& plan : plans) {
        SCOPED_TRACE(testing::Message() << "R=" << plan.rows_per_block << " H="
                                        << plan.queries_per_block);
        expect_identical(line.run_planned(plan, 30), direct);
    }
    expect_identical(line.run(true, 30), direct);

    // Several columns of small integers: exact products, so one iteration matches exactly.
    const RandomProblem grid(60, 4, 90, 4, 6, true);
    expect_identical(grid.run_planned(SearchPlan{false, 16, 32}, 1),
                     grid.run_planned(SearchPlan{true, 0, 0}, 1));
}

TEST(ProjectToBoundary, RunEqualsItsPointsRunAlone) {
    // A point's moves depend on nothing but its own searches, whichever other points share
    // its tiles. d = 1 keeps every score exact in any product shape. A short run leaves
    // points unconverged, which then report the iterations the whole run made.
    const RandomProblem line(50, 1, 100, 3, 21);
    for (std::uint64_t max_iter : {3u, 30u}) {
        SCOPED_TRACE(max_iter);
        const ProjectionResult all =
            project_to_boundary(line.starts, 50, 1, line.data, line.half, line.classes,
                                max_iter, 0.0f, true, true);
        std::uint64_t unconverged = 0;
        for (std::uint64_t k = 0; k < 100; ++k) {
            const ProjectionResult alone =
                project_to_boundary({line.starts[k]}, 50, 1, line.data, line.half,
                                    line.classes, max_iter, 0.0f, false, true);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(all.points[k]),
                      std::bit_cast<std::uint32_t>(alone.points[0]));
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

TEST(ProjectToBoundary, NaturalBlockedPlanMatchesForcedDirect) {
    // 800 x 10000 = 8e6 scores: direct by the plan. Forced through blocks of 300 rows and
    // 70 queries, which the tiles keep, unlike the direct plan's larger tiles.
    const RandomProblem line(10000, 1, 800, 3, 8);
    const SearchPlan blocked{false, 300, 70};
    const SearchTile forced_tile = tile_search(blocked, 800, 10000, 1);
    const SearchTile natural_tile = tile_search(plan_search(800, 10000), 800, 10000, 1);
    ASSERT_TRUE(plan_search(800, 10000).direct);
    EXPECT_LE(forced_tile.rows, 300u);
    EXPECT_LE(forced_tile.queries, 70u);
    EXPECT_GT(natural_tile.rows, 300u);
    EXPECT_GT(natural_tile.queries, 70u);
    expect_identical(line.run_planned(blocked, 20), line.run(true, 20));
}

}  // namespace
}  // namespace vantrel
