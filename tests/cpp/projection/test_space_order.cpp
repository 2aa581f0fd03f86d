/*
 * Checks the order that space_order gives to row-major points, as a list of row indices. Small
 * hand-worked cases pin the exact order, ties and non-finite values included, while random points
 * at several widths are checked only for every index coming back exactly once.
 */
#include "projection/space_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace vantrel {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

struct OrderCase {
    const char* name;
    std::uint64_t d;
    std::vector<float> points;  // m x d, row-major
    // Row indices in visiting order, not each row's rank: in the first case {1, 3, 2, 0} visits
    // (0,0), (0,1), (1,0), (1,1).
    std::vector<std::uint64_t> expected;
};

TEST(SpaceOrder, FollowsTheZCurveWithTiesToTheLowerIndex) {
    const std::vector<OrderCase> cases = {
        {"quadrants, the first column the higher bit", 2, {1, 1, 0, 0, 1, 0, 0, 1}, {1, 3, 2, 0}},
        {"equal points keep their index order", 2, {2, 2, 0, 0, 2, 2, 0, 0}, {1, 3, 0, 2}},
        // A 4 x 4 grid in row-major order: the curve visits it 2 x 2 block by block.
        {"grid", 2,
         {0, 0, 0, 1, 0, 2, 0, 3, 1, 0, 1, 1, 1, 2, 1, 3,
          2, 0, 2, 1, 2, 2, 2, 3, 3, 0, 3, 1, 3, 2, 3, 3},
         {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}},
        {"values not finite count as the lowest step", 2,
         {1, 1, NaN, 0, 0, 0, INF, 1, -INF, 0}, {1, 2, 4, 3, 0}},
        {"no extent, no finite value", 2, {5, NaN, 5, NaN, 5, NaN}, {0, 1, 2}},
        {"one column", 1, {3, -1, 2, -1}, {1, 3, 2, 0}},
        {"no points", 3, {}, {}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The row count follows from the buffer, so d must be nonzero even without points: 0 / 3
        // gives m = 0.
        const std::uint64_t m = c.points.size() / c.d;
        EXPECT_EQ(space_order(c.points.data(), m, c.d), c.expected);
    }
}

TEST(SpaceOrder, IsAPermutationAtEveryWidth) {
    std::mt19937 gen(7);
    std::normal_distribution<float> value(0.0f, 3.0f);
    for (const std::uint64_t d : {1u, 3u, 8u, 40u, 70u}) {
        SCOPED_TRACE(d);
        const std::uint64_t m = 999;
        std::vector<float> points(m * d);
        for (float& v : points) v = value(gen);
        // Rows 5 and 6 get a non-finite first column, which at d = 1 is their whole position; they
        // must still appear in the order.
        points[5 * d] = NaN;
        points[6 * d] = INF;
        std::vector<std::uint64_t> order = space_order(points.data(), m, d);
        // Sorting discards the visiting order, so a dropped or repeated index shows up as a
        // mismatch with 0..998.
        std::sort(order.begin(), order.end());
        std::vector<std::uint64_t> all(m);
        std::iota(all.begin(), all.end(), std::uint64_t{0});
        EXPECT_EQ(order, all);
    }
}

}  // namespace
}  // namespace vantrel
