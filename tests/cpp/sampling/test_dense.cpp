#include "sampling/dense.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/errors.hpp"
#include "core/random_source.hpp"
#include "projection/projection.hpp"
#include "sampling/bounding_box.hpp"
#include "search/search.hpp"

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

TEST(BoundingBox, PartialRowOrNoColumnsIsAFault) {
    const std::vector<float> data = {1.0f, 2.0f, 3.0f};
    EXPECT_THROW(bounding_box(2, data), Fault);
    EXPECT_THROW(bounding_box(0, data), Fault);
}

// Two classes split by a wavy line in the unit square (normalised units), with a constant
// third column.
struct DenseData {
    std::uint64_t n = 300;
    std::uint64_t d = 3;
    std::vector<float> data;
    std::vector<std::uint32_t> classes;

    DenseData() : data(n * d), classes(n) {
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
        for (std::uint64_t i = 0; i < n; ++i) {
            const float x = coord(rng);
            const float y = coord(rng);
            data[i * d] = x;
            data[i * d + 1] = y;
            data[i * d + 2] = 0.125f;
            classes[i] = y > 0.2f * std::sin(6.0f * x) ? 1 : 0;
        }
    }

    std::vector<float> sample(std::uint64_t n_points, bool parallel,
                              std::optional<std::uint64_t> seed) const {
        return sample_dense(n_points, n, d, data, classes, 100, 0.0f, parallel, seed);
    }
};

TEST(SampleDense, OneEngineRunOnSeededStartsInTheBox) {
    const DenseData f;
    const std::vector<float> points = f.sample(500, true, 42);
    ASSERT_EQ(points.size(), 500u * f.d);

    // The same as drawing the starts by hand and running the engine untracked.
    const BoundingBox box = bounding_box(f.d, f.data);
    RandomSource source = seeded_source(42);
    std::vector<float> starts = uniform_in_box(source, 500, f.d, box.mins.data(), box.maxs.data());
    const std::vector<float> half = half_squared_norms(f.data, f.n, f.d);
    const NearestSearch search(
        SearchData{.n = f.n, .d = f.d, .points = f.data, .classes = f.classes, .half_norms = half},
        SearchOptions{});
    const ProjectionResult expected = project_to_boundary(
        std::move(starts), search,
        EngineOptions{.max_iter = 100, .tolerance = 0.0f, .parallel = true, .track_iterations = false});
    EXPECT_EQ(points, expected.points);

    // The constant column keeps its value through the draw and every move.
    for (std::uint64_t k = 0; k < 500; ++k) ASSERT_EQ(points[k * f.d + 2], 0.125f) << k;
}

TEST(SampleDense, SeedFixesThePointsWhateverTheParallelism) {
    const DenseData f;
    const std::vector<float> serial = f.sample(300, false, 7);
    EXPECT_EQ(f.sample(300, true, 7), serial);
    EXPECT_EQ(f.sample(300, false, 7), serial);
    EXPECT_NE(f.sample(300, false, 8), serial);
}

TEST(SampleDense, UnseededCallsDiffer) {
    const DenseData f;
    EXPECT_NE(f.sample(50, true, std::nullopt), f.sample(50, true, std::nullopt));
}

TEST(SampleDense, SinglePointAndSingleColumn) {
    // Rows 0 (class 0) and 1 (class 1): every start in [0, 1] lands exactly on 0.5.
    const std::vector<float> data = {0.0f, 1.0f};
    const std::vector<std::uint32_t> classes = {0, 1};
    EXPECT_EQ(sample_dense(1, 2, 1, data, classes, 10, 0.0f, false, 3),
              (std::vector<float>{0.5f}));
    EXPECT_EQ(sample_dense(64, 2, 1, data, classes, 10, 0.0f, true, 3),
              std::vector<float>(64, 0.5f));
}

TEST(SampleDense, EveryPointReturnedWhenTheLimitStopsTheRun) {
    const DenseData f;
    const std::vector<float> points = sample_dense(200, f.n, f.d, f.data, f.classes, 1, 0.0f,
                                                   true, 5);
    EXPECT_EQ(points.size(), 200u * f.d);
}

TEST(SampleDense, InconsistentBuffersAreFaults) {
    const DenseData f;
    const std::vector<std::uint32_t> short_classes(f.n - 1, 0);
    EXPECT_THROW(sample_dense(5, f.n, f.d, f.data, short_classes, 10, 0.0f, false, 1), Fault);
    EXPECT_THROW(sample_dense(5, f.n + 1, f.d, f.data, f.classes, 10, 0.0f, false, 1), Fault);
}

}  // namespace
}  // namespace vantrel
