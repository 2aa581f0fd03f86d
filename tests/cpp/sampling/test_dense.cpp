#include "sampling/dense.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "boundary_oracle.hpp"
#include "core/errors.hpp"
#include "sampling/pipeline.hpp"

namespace vantrel {
namespace {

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

    SearchRows input() const { return SearchRows{.n = n, .d = d, .points = data, .classes = classes}; }

    testing::Rows rows() const { return testing::Rows{.n = n, .d = d, .points = data, .classes = classes}; }
};

// Dense options with zero tolerance.
SamplingOptions dense_options(std::uint64_t n_points, std::uint64_t max_iter, bool parallel,
                              std::optional<std::uint64_t> seed) {
    return SamplingOptions{.n_points = n_points,
                           .max_iter = max_iter,
                           .tol = 0.0,
                           .sparse = false,
                           .parallel = parallel,
                           .seed = seed,
                           .batch_size = 256,
                           .max_batches = 20};
}

// The dense sampler over a set-up of the rows, with zero tolerance.
std::vector<float> sample(SearchRows rows, const SamplingOptions& options) {
    const LocalSetup local(std::move(rows), 0.0f, options, nullptr);
    return dense_run(local.setup(), options).value().points;
}

TEST(SampleDense, EveryPointOnTheBisectorOfItsPair) {
    const DenseData f;
    const std::vector<float> points = sample(f.input(), dense_options(500, 1000, true, 42));
    ASSERT_EQ(points.size(), 500u * f.d);
    const testing::Rows rows = f.rows();
    for (std::uint64_t k = 0; k < 500; ++k) {
        const float* point = &points[k * f.d];
        // The constant column is drawn inside its zero-width range and keeps its value
        // through every move.
        ASSERT_EQ(point[2], 0.125f) << k;
        EXPECT_NEAR(rows.bisector_gap(point), 0.0, 1e-5) << k;
    }
}

TEST(SampleDense, PointsComeInDrawOrder) {
    // The starts are drawn one after another from the seeded stream and each is projected on
    // its own: a shorter call with the same seed returns the first points of a longer one.
    const DenseData f;
    const std::vector<float> all = sample(f.input(), dense_options(300, 100, true, 9));
    for (const std::uint64_t count : {1, 37}) {
        const std::vector<float> head = sample(f.input(), dense_options(count, 100, false, 9));
        EXPECT_EQ(head, std::vector<float>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count * f.d)))
            << count;
    }
}

// That a seed fixes the points whatever the parallelism, and that unseeded calls differ, is
// checked once for both samplers through the module (tests/python/test_sampling.py).

TEST(SampleDense, SinglePointAndSingleColumn) {
    // Rows 0 (class 0) and 1 (class 1): every start in [0, 1] lands exactly on 0.5.
    const std::vector<float> data = {0.0f, 1.0f};
    const std::vector<std::uint32_t> classes = {0, 1};
    const SearchRows input{.n = 2, .d = 1, .points = data, .classes = classes};
    EXPECT_EQ(sample(input, dense_options(1, 10, false, 3)), (std::vector<float>{0.5f}));
    EXPECT_EQ(sample(input, dense_options(64, 10, true, 3)), std::vector<float>(64, 0.5f));
}

TEST(SampleDense, EveryPointReturnedWhenTheLimitStopsTheRun) {
    const DenseData f;
    EXPECT_EQ(sample(f.input(), dense_options(200, 1, true, 5)).size(), 200u * f.d);
}

TEST(SampleDense, OptionsThatFailedTheirChecksAreFaults) {
    // The checks run before the set-up; a sampler handed options that failed one is broken.
    const DenseData f;
    const LocalSetup local(f.input(), 0.0f, dense_options(5, 10, false, 1), nullptr);
    SamplingOptions no_iterations = dense_options(5, 10, false, 1);
    no_iterations.max_iter = 0;
    EXPECT_THROW(sample_points(local.setup(), no_iterations), Fault);
    // A dense call reads neither batch option.
    SamplingOptions no_batches = dense_options(5, 10, false, 1);
    no_batches.batch_size = 0;
    no_batches.max_batches = 0;
    EXPECT_TRUE(sample_points(local.setup(), no_batches).ok());
}

TEST(SampleDense, InconsistentBuffersAreFaults) {
    const DenseData f;
    SearchRows input = f.input();
    input.classes.pop_back();
    EXPECT_THROW(sample(input, dense_options(5, 10, false, 1)), Fault);
    input = f.input();
    input.n = f.n + 1;
    EXPECT_THROW(sample(input, dense_options(5, 10, false, 1)), Fault);
}

}  // namespace
}  // namespace vantrel
