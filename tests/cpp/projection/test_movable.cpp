// The engine's step restricted to some columns, its progress reports and its pair distances.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../exact_distance.hpp"
#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "projection/projection.hpp"
#include "search/search.hpp"

namespace vantrel {
namespace {

using reference::squared_distance;

// Random rows u and v and a random point x are stepped under a random mask. The point must end
// equally far from both rows although only the masked columns may change.
TEST(ProjectWithin, FixedColumnsKeepTheirBitsAndThePointLandsOnTheBisector) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
    for (const std::uint64_t d : {2u, 5u, 17u}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> u(d), v(d), x(d);
            for (std::uint64_t t = 0; t < d; ++t) u[t] = coord(rng), v[t] = coord(rng), x[t] = coord(rng);
            std::vector<std::uint8_t> movable(d);
            for (std::uint64_t t = 0; t < d; ++t) movable[t] = rng() % 2;
            // A random mask can come out all zero, which would leave nothing to move and make the
            // step return false. Forcing one column prevents that, and the choice cycles with the
            // trial: for d = 5, trial 7 forces column 2.
            movable[trial % d] = 1;
            const std::vector<float> before = x;
            float moved = -1.0f;
            ASSERT_TRUE(project_within(x.data(), u.data(), v.data(), d, movable.data(), moved));
            for (std::uint64_t t = 0; t < d; ++t) {
                if (!movable[t]) {
                    // Comparing bits rather than values also catches a zero whose sign changed.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(x[t]), std::bit_cast<std::uint32_t>(before[t]));
                }
            }
            // Equal squared distances to u and v are what being on the bisector means, so no plane
            // equation is needed here.
            EXPECT_NEAR(squared_distance(x.data(), u.data(), d), squared_distance(x.data(), v.data(), d), 1e-5);
            // The step reports the squared length of its move, not the length.
            EXPECT_NEAR(moved, squared_distance(x.data(), before.data(), d), 1e-6);
        }
    }
}

TEST(ProjectWithin, EveryColumnMovableIsTheEnginesOwnStep) {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
    for (const std::uint64_t d : {1u, 3u, 33u}) {
        std::vector<float> u(d), v(d), x(d);
        for (std::uint64_t t = 0; t < d; ++t) u[t] = coord(rng), v[t] = coord(rng), x[t] = coord(rng);
        const std::vector<std::uint8_t> all(d, 1);
        // The copy has to be taken before project_within, which changes x in place; both steps
        // must start from the same point.
        std::vector<float> own = x;
        float moved = 0.0f;
        ASSERT_TRUE(project_within(x.data(), u.data(), v.data(), d, all.data(), moved));
        const float own_moved = project_between(own.data(), u.data(), v.data(), d);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(moved), std::bit_cast<std::uint32_t>(own_moved));
        for (std::uint64_t t = 0; t < d; ++t)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x[t]), std::bit_cast<std::uint32_t>(own[t]));
    }
}

TEST(ProjectWithin, NoMovableComponentIsNoMove) {
    // The rows differ in column 1 only; column 0 alone cannot reach their bisector.
    const std::vector<float> u = {0.0f, 0.0f}, v = {0.0f, 1.0f};
    std::vector<float> x = {0.3f, 0.2f};
    const std::vector<std::uint8_t> first = {1, 0};
    float moved = -1.0f;
    // Here u - v is (0, -1), and its component in the movable column 0 is zero. The call returns
    // false and leaves both x and moved as they were, so the -1.0 survives.
    EXPECT_FALSE(project_within(x.data(), u.data(), v.data(), 2, first.data(), moved));
    EXPECT_EQ(x, (std::vector<float>{0.3f, 0.2f}));
    EXPECT_EQ(moved, -1.0f);
}

// Rows of two classes in the plane; rows 0 and 1 differ in y only, rows 2 and 3 in x only.
struct Rows {
    std::vector<float> data = {0.0f, 0.0f, 0.0f, 0.5f, 0.4f, -0.4f, 0.5f, -0.4f};
    std::vector<std::uint32_t> classes = {0, 1, 0, 1};
    // Members are initialised in declaration order, so search must stay below the data and classes
    // it is built from.
    NearestSearch search{SearchData{.n = 4, .d = 2, .points = data, .classes = classes,
                                    .half_norms = {}},
                         SearchOptions{}};

    // An empty mask lets all columns move. Passing a token also switches progress reporting on, so
    // one argument covers both options.
    ProjectionResult run(std::vector<float> starts, std::vector<std::uint8_t> movable,
                         const Interruption* token = nullptr) const {
        return project_to_boundary(std::move(starts), search,
                                   EngineOptions{.max_iter = 20,
                                                 .scaled_tol = 0.0f,
                                                 .parallel = false,
                                                 .track_iterations = true,
                                                 .interruption = token,
                                                 .report_progress = token != nullptr,
                                                 .movable = movable});
    }
};

// Point 0 at (0.05, 0.1) has squared distances 0.0125 to row 0 and 0.1625 to row 1, whose bisector
// is y = 0.25. Point 1 at (0.42, -0.35) has 0.0029 to row 2 and 0.0089 to row 3, whose bisector is
// x = 0.45. With x alone movable, the second can be reached and the first cannot.
TEST(ProjectToBoundaryWithin, APairThatCannotBeCrossedStopsItsPointUnconverged) {
    const Rows rows;
    // Point 0 lies nearest rows 0 and 1, whose bisector only y can reach; point 1 nearest rows
    // 2 and 3, which x reaches.
    const ProjectionResult r = rows.run({0.05f, 0.1f, 0.42f, -0.35f}, {1, 0});
    EXPECT_EQ(r.pairs[0], (BoundaryPair{0, 1}));
    EXPECT_EQ(r.converged[0], 0);
    // Column 0 is movable, yet it stays exactly as given, because a step that cannot reach the
    // bisector makes no partial move.
    EXPECT_EQ(r.points[0], 0.05f);
    EXPECT_EQ(r.points[1], 0.1f);
    EXPECT_EQ(r.pairs[1], (BoundaryPair{2, 3}));
    EXPECT_EQ(r.converged[1], 1);
    EXPECT_NEAR(r.points[2], 0.45f, 1e-7f);
    EXPECT_EQ(r.points[3], -0.35f);
    // Moving freely, point 0 reaches its bisector.
    EXPECT_EQ(rows.run({0.05f, 0.1f}, {}).converged[0], 1);
}

TEST(ProjectToBoundaryWithin, ProgressReportsTheConvergedPoints) {
    const Rows rows;
    const Interruption token(nullptr, nullptr, std::chrono::hours(1));
    // The third point, (0.41, -0.3), is also nearest rows 2 and 3 and can reach x = 0.45. Points 1
    // and 2 therefore converge while point 0 stays stuck, giving 2 done out of 3.
    rows.run({0.05f, 0.1f, 0.42f, -0.35f, 0.41f, -0.3f}, {1, 0}, &token);
    EXPECT_EQ(token.progress(), (Interruption::Progress{.done = 2, .total = 3}));
    // Without the option the token hears nothing.
    const Interruption quiet(nullptr, nullptr, std::chrono::hours(1));
    // The token is still passed for interruption, but report_progress is left at its default, so
    // its progress must equal a freshly made one.
    project_to_boundary({0.05f, 0.1f}, rows.search,
                        EngineOptions{.max_iter = 5, .interruption = &quiet});
    EXPECT_EQ(quiet.progress(), (Interruption::Progress{}));
}

// Each reported distance is recomputed in double from the returned point and pair, for both search
// paths and for a short and a long run.
TEST(ProjectToBoundary, PairDistancesAreToTheNearerRowOfEachPair) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
    const std::uint64_t n = 3000, d = 2, m = 200;
    std::vector<float> data(n * d), starts(m * d);
    std::vector<std::uint32_t> classes(n);
    for (float& v : data) v = coord(rng);
    for (float& v : starts) v = coord(rng);
    for (std::uint32_t& c : classes) c = static_cast<std::uint32_t>(rng() % 3);
    const SearchData rows{.n = n, .d = d, .points = data, .classes = classes, .half_norms = {}};
    std::vector<std::vector<double>> per_path;
    for (const SearchPath path : {SearchPath::fused, SearchPath::tree}) {
        const NearestSearch search(rows, SearchOptions{.path = path});
        // A single iteration can leave points off their bisector, where the two rows of a pair lie
        // at different distances and taking the nearer one matters. At a bisector the two nearly
        // agree.
        for (const std::uint64_t max_iter : {1u, 40u}) {
            const ProjectionResult r = project_to_boundary(
                starts, search, EngineOptions{.max_iter = max_iter, .pair_distances = true});
            // The size is asserted first because the loop below indexes distances up to m.
            ASSERT_EQ(r.distances.size(), m);
            for (std::uint64_t k = 0; k < m; ++k) {
                const float* x = r.points.data() + k * d;
                // A pair holds row indices, so each is multiplied by d to find the row in the flat
                // array.
                const double lo = squared_distance(x, data.data() + r.pairs[k].lo * d, d);
                const double hi = squared_distance(x, data.data() + r.pairs[k].hi * d, d);
                // The reference helper gives squared distances while the engine reports plain
                // ones, hence the square root.
                EXPECT_NEAR(r.distances[k], std::sqrt(std::min(lo, hi)), 1e-9) << k;
            }
            // Only the long runs are kept, one per path, so entry 0 is fused and entry 1 is tree.
            // They are compared exactly below: the choice of path must not change the distances.
            if (max_iter == 40) per_path.push_back(r.distances);
        }
    }
    EXPECT_EQ(per_path[0], per_path[1]);
    // Without pair_distances the result carries an empty vector rather than zeros.
    const NearestSearch search(rows, SearchOptions{});
    EXPECT_TRUE(project_to_boundary(starts, search, EngineOptions{.max_iter = 3}).distances.empty());
}

TEST(ProjectToBoundaryWithin, AMaskOfAnotherWidthIsAFault) {
    const Rows rows;
    // The rows have two columns and the mask three. The mismatch is thrown as a Fault, unlike a
    // blocked step, which shows up as an unconverged point.
    EXPECT_THROW(rows.run({0.0f, 0.0f}, {1, 0, 1}), Fault);
}

}  // namespace
}  // namespace vantrel
