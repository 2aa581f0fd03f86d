#include "sampling/bounding_box.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

TEST(BoundingBox, PerColumnMinimaAndMaxima) {
    struct BoxCase {
        const char* name;
        std::uint64_t d;
        std::vector<float> data;
        std::vector<float> mins;
        std::vector<float> maxs;
    };
    const BoxCase cases[] = {
        {"one row sets both bounds", 3, {1.0f, -2.0f, 0.5f}, {1.0f, -2.0f, 0.5f}, {1.0f, -2.0f, 0.5f}},
        {"constant column", 2, {0.25f, 3.0f, -0.5f, 3.0f, 0.5f, 3.0f}, {-0.5f, 3.0f}, {0.5f, 3.0f}},
        {"extremes in the middle", 1, {0.0f, -0.4f, 0.3f, 0.1f}, {-0.4f}, {0.3f}},
        {"no rows", 2, {}, {INF, INF}, {-INF, -INF}},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundingBox box = bounding_box(c.d, c.data);
        EXPECT_EQ(box.mins, c.mins);
        EXPECT_EQ(box.maxs, c.maxs);
    }
}

TEST(BoundingBox, StrictComparisonsKeepTheFirstOfEqualValues) {
    // -0.0 equals +0.0, so it replaces neither bound; a NaN replaces nothing.
    const std::vector<float> data = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
    const BoundingBox box = bounding_box(1, data);
    EXPECT_EQ(box.mins[0], 0.0f);
    EXPECT_FALSE(std::signbit(box.mins[0]));
    EXPECT_FALSE(std::signbit(box.maxs[0]));
}

TEST(BoundingBox, ManyRowsInChunksGiveTheSameBox) {
    // Five columns (four side by side and one alone), enough rows for many chunks. Column 0
    // has -0.0 late and +0.0 early as its minimum, column 1 a NaN in every row but its bounds
    // in two rows, columns 2 to 4 their extremes in the first and the last row.
    constexpr std::uint64_t n = 100000, d = 5;
    std::vector<float> data(n * d);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float v = 0.25f + static_cast<float>(i % 97) / 128.0f;
        data[i * d + 0] = i == 777 ? 0.0f : (i == 90000 ? -0.0f : v);
        data[i * d + 1] = i == 5 ? -3.0f : (i == 60000 ? 7.0f : std::numeric_limits<float>::quiet_NaN());
        for (std::uint64_t j = 2; j < d; ++j)
            data[i * d + j] = i == 0 ? -2.0f : (i == n - 1 ? 2.0f : v);
    }
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        const BoundingBox box = bounding_box(d, data, parallel);
        EXPECT_EQ(box.mins, (std::vector<float>{0.0f, -3.0f, -2.0f, -2.0f, -2.0f}));
        EXPECT_EQ(box.maxs, (std::vector<float>{0.25f + 96.0f / 128.0f, 7.0f, 2.0f, 2.0f, 2.0f}));
        EXPECT_FALSE(std::signbit(box.mins[0]));
    }
}

TEST(BoundingBox, PartialRowOrNoColumnsIsAFault) {
    const std::vector<float> data = {1.0f, 2.0f, 3.0f};
    EXPECT_THROW(bounding_box(2, data), Fault);
    EXPECT_THROW(bounding_box(0, data), Fault);
}

}  // namespace
}  // namespace vantrel
