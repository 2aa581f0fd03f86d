#include "sampling/sparse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "boundary_oracle.hpp"
#include "projection/projection.hpp"
#include "sampling/pipeline.hpp"

namespace vantrel {
namespace {

struct Dataset {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::vector<float> points;            // n x d, row-major
    std::vector<std::uint32_t> classes;   // n
};

// Uniform rows in [-0.5, 0.5]^d with `class_count` classes, from the test's own generator.
Dataset random_dataset(std::uint64_t n, std::uint64_t d, std::uint64_t class_count,
                       unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> coordinate(-0.5f, 0.5f);
    Dataset data{.n = n, .d = d, .points = {}, .classes = {}};
    for (std::uint64_t i = 0; i < n * d; ++i) data.points.push_back(coordinate(engine));
    for (std::uint64_t i = 0; i < n; ++i)
        data.classes.push_back(static_cast<std::uint32_t>(i % class_count));
    return data;
}

// Two rows of k points, class 0 at y = -0.25 and class 1 at y = 0.25, x evenly spaced: the
// boundary is y = 0 and its pairs are exactly (i, k + i).
Dataset ladder_dataset(std::uint64_t k) {
    Dataset data{.n = 2 * k, .d = 2, .points = {}, .classes = {}};
    for (std::uint64_t cls = 0; cls < 2; ++cls) {
        for (std::uint64_t i = 0; i < k; ++i) {
            data.points.push_back(static_cast<float>(i) / static_cast<float>(k - 1) - 0.5f);
            data.points.push_back(cls == 0 ? -0.25f : 0.25f);
            data.classes.push_back(cls);
        }
    }
    return data;
}

struct Sizes {
    std::uint64_t n_points;
    std::uint64_t batch_size;
    std::uint64_t max_batches;
};

// Seeded sparse options with the given sizes, 100 iterations and zero tolerance.
SamplingOptions make_options(Sizes sizes) {
    return SamplingOptions{.n_points = sizes.n_points,
                           .max_iter = 100,
                           .tol = 0.0,
                           .sparse = true,
                           .parallel = true,
                           .seed = 1234,
                           .batch_size = sizes.batch_size,
                           .max_batches = sizes.max_batches};
}

// The two rows (-0.5, 0.25) and (0.5, -0.25) of classes 0 and 1: one pair only.
Dataset two_rows() {
    return Dataset{.n = 2, .d = 2, .points = {-0.5f, 0.25f, 0.5f, -0.25f}, .classes = {0, 1}};
}

// The sampler's record on the data with zero tolerance; reports collects one entry per batch.
Expected<Sampled> record(const Dataset& data, const SamplingOptions& options,
                         std::vector<BatchReport>* reports = nullptr, bool adaptive = true,
                         const Interruption* interruption = nullptr) {
    SparseHooks hooks{.adaptive = adaptive, .observer = {}};
    if (reports) hooks.observer = [reports](const BatchReport& r) { reports->push_back(r); };
    const LocalSetup local(
        SearchRows{.n = data.n, .d = data.d, .points = data.points, .classes = data.classes}, 0.0f,
        options, interruption);
    return sparse_run(local.setup(), options, hooks);
}

// Its points alone.
Expected<std::vector<float>> run(const Dataset& data, const SamplingOptions& options,
                                 std::vector<BatchReport>* reports = nullptr, bool adaptive = true) {
    Expected<Sampled> sampled = record(data, options, reports, adaptive);
    if (!sampled) return sampled.error();
    return std::move(sampled.value().points);
}

// Every returned point sits on the bisector of its own pair, and no two share a pair.
std::vector<BoundaryPair> check_boundary_points(const Dataset& data, const std::vector<float>& points) {
    EXPECT_EQ(points.size() % data.d, 0u);
    std::vector<BoundaryPair> pairs;
    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
    const testing::Rows rows{.n = data.n, .d = data.d, .points = data.points, .classes = data.classes};
    for (std::size_t p = 0; p + data.d <= points.size(); p += data.d) {
        const BoundaryPair pair = rows.nearest_pair(&points[p]);
        EXPECT_NEAR(rows.bisector_gap(&points[p]), 0.0, 1e-5) << "point " << p / data.d;
        EXPECT_TRUE(distinct.insert({pair.lo, pair.hi}).second)
            << "pair (" << pair.lo << ", " << pair.hi << ") returned twice";
        pairs.push_back(pair);
    }
    return pairs;
}

TEST(SampleSparse, FindsExactlyTargetDistinctPairs) {
    const Dataset data = random_dataset(60, 2, 3, 1);
    Expected<std::vector<float>> result = run(data, make_options({.n_points = 25, .batch_size = 16, .max_batches = 200}));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value().size(), 25u * data.d);
    check_boundary_points(data, result.value());
}

TEST(SampleSparse, LadderPairsAreTheRungs) {
    const std::uint64_t k = 40;
    const Dataset data = ladder_dataset(k);
    Expected<std::vector<float>> result = run(data, make_options({.n_points = 30, .batch_size = 8, .max_batches = 500}));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value().size(), 30u * 2);
    for (const BoundaryPair& pair : check_boundary_points(data, result.value())) {
        EXPECT_EQ(pair.hi, pair.lo + k);
    }
}

TEST(SampleSparse, OneBatchGivesAtMostItsSize) {
    const Dataset data = random_dataset(60, 2, 3, 2);
    struct Case {
        std::uint64_t target;
        std::uint64_t batch_size;
    };
    for (const Case c : {Case{.target = 50, .batch_size = 10}, Case{.target = 7, .batch_size = 50}}) {
        std::vector<BatchReport> reports;
        Expected<std::vector<float>> result =
            run(data, make_options({.n_points = c.target, .batch_size = c.batch_size, .max_batches = 1}),
                &reports);
        ASSERT_TRUE(result.ok());
        const std::uint64_t limit = std::min(c.target, c.batch_size);
        EXPECT_GT(result.value().size(), 0u);
        EXPECT_LE(result.value().size(), limit * data.d);
        check_boundary_points(data, result.value());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].size, limit);
        EXPECT_FALSE(reports[0].adaptive);
        EXPECT_EQ(reports[0].new_pairs * data.d, result.value().size());
    }
}

// Batch sizes shrink to the missing pairs, and a batch is adaptive exactly when the one
// before it found new pairs for fewer than three quarters of its starts.
void check_batch_sequence(const SamplingOptions& options, bool adaptive,
                          const std::vector<BatchReport>& reports, std::uint64_t returned) {
    std::uint64_t found = 0;
    for (std::size_t b = 0; b < reports.size(); ++b) {
        const BatchReport& report = reports[b];
        EXPECT_EQ(report.batch, b);
        EXPECT_EQ(report.size, std::min(options.batch_size, options.n_points - found)) << "batch " << b;
        EXPECT_LE(report.new_pairs, report.size);
        const bool previous_low =
            b > 0 && static_cast<double>(reports[b - 1].new_pairs) / reports[b - 1].size < 0.75;
        EXPECT_EQ(report.adaptive, adaptive && previous_low) << "batch " << b;
        found += report.new_pairs;
    }
    EXPECT_EQ(found, returned);
    EXPECT_TRUE(found == options.n_points || reports.size() == options.max_batches);
    EXPECT_LE(reports.size(), options.max_batches);
}

TEST(SampleSparse, BatchSizesAndStartKinds) {
    const Dataset data = ladder_dataset(30);
    for (const bool adaptive : {true, false}) {
        const SamplingOptions options = make_options({.n_points = 30, .batch_size = 8, .max_batches = 400});
        std::vector<BatchReport> reports;
        Expected<std::vector<float>> result = run(data, options, &reports, adaptive);
        ASSERT_TRUE(result.ok());
        check_batch_sequence(options, adaptive, reports, result.value().size() / data.d);
        const auto adaptive_batches = std::count_if(reports.begin(), reports.end(),
                                                    [](const BatchReport& r) { return r.adaptive; });
        if (adaptive) {
            EXPECT_GT(adaptive_batches, 0);
        } else {
            EXPECT_EQ(adaptive_batches, 0);
        }
        check_boundary_points(data, result.value());
    }
}

TEST(SampleSparse, YieldOfExactlyThreeQuartersKeepsUniformStarts) {
    // Batches of 4 on a small ladder often find exactly 3 new pairs; over a range of seeds
    // the batch after such a one must be uniform, and after 2 of 4 adaptive.
    const Dataset data = ladder_dataset(12);
    std::uint64_t at_threshold = 0;
    std::uint64_t below = 0;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SamplingOptions options = make_options({.n_points = 12, .batch_size = 4, .max_batches = 30});
        options.seed = seed;
        std::vector<BatchReport> reports;
        Expected<std::vector<float>> result = run(data, options, &reports);
        ASSERT_TRUE(result.ok());
        check_batch_sequence(options, true, reports, result.value().size() / data.d);
        for (std::size_t b = 1; b < reports.size(); ++b) {
            if (reports[b - 1].size != 4) continue;
            if (reports[b - 1].new_pairs == 3) {
                ++at_threshold;
                EXPECT_FALSE(reports[b].adaptive) << "seed " << seed << ", batch " << b;
            } else if (reports[b - 1].new_pairs == 2) {
                ++below;
                EXPECT_TRUE(reports[b].adaptive) << "seed " << seed << ", batch " << b;
            }
        }
    }
    EXPECT_GT(at_threshold, 0u);
    EXPECT_GT(below, 0u);
}

TEST(SampleSparse, TwoRowsGiveOnePointFromOneStart) {
    // The only pair is found by the first batch, which needs no more than one start point;
    // no later batch can add a point, so none runs, whatever the limits allow.
    const Dataset data = two_rows();
    const std::uint64_t huge = std::uint64_t{1} << 61;
    for (const SamplingOptions& options :
         {make_options({.n_points = 5, .batch_size = 4, .max_batches = 6}),
          make_options({.n_points = huge, .batch_size = 2147483647, .max_batches = huge})}) {
        std::vector<BatchReport> reports;
        Expected<std::vector<float>> result = run(data, options, &reports);
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(result.value().size(), 2u);
        check_boundary_points(data, result.value());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].size, 1u);
        EXPECT_EQ(reports[0].new_pairs, 1u);
    }
}

TEST(SampleSparse, BatchesHoldNoMoreStartsThanPairsLeft) {
    // Three rows, classes 0, 1, 0: two cross-class pairs, so batches of at most two starts,
    // and the run ends as soon as both pairs are found.
    const Dataset data{.n = 3, .d = 2, .points = {-0.5f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f}, .classes = {0, 1, 0}};
    std::vector<BatchReport> reports;
    Expected<std::vector<float>> result = run(data, make_options({.n_points = 100, .batch_size = 64, .max_batches = 50}), &reports);
    ASSERT_TRUE(result.ok());
    check_boundary_points(data, result.value());
    std::uint64_t found = 0;
    for (const BatchReport& report : reports) {
        EXPECT_EQ(report.size, std::min<std::uint64_t>(64, 2 - found));
        found += report.new_pairs;
    }
    EXPECT_EQ(found * data.d, result.value().size());
    EXPECT_TRUE(found == 2 || reports.size() == 50u);
}

TEST(SampleSparse, SamePairInOneBatchKeepsTheLowestStart) {
    // Three copies of each of the two rows: nine pairs of rows of different classes, so the
    // batch holds three starts, yet ties go to the lowest indices and every start ends on the
    // one pair (0, 3). The first start's point is kept.
    Dataset data{.n = 6, .d = 2, .points = {}, .classes = {}};
    for (const std::uint32_t cls : {0u, 1u}) {
        for (int copy = 0; copy < 3; ++copy) {
            const float x = cls == 0 ? -0.5f : 0.5f;
            data.points.insert(data.points.end(), {x, -0.5f * x});
            data.classes.push_back(cls);
        }
    }
    const SamplingOptions options = make_options({.n_points = 3, .batch_size = 8, .max_batches = 1});
    std::vector<BatchReport> reports;
    Expected<std::vector<float>> result = run(data, options, &reports);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].size, 3u);
    EXPECT_EQ(reports[0].new_pairs, 1u);
    const std::vector<BoundaryPair> pairs = check_boundary_points(data, result.value());
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], (BoundaryPair{0, 3}));

    // A batch of one start draws the same first start from the same seed, so asking for one
    // point gives the point of the first start.
    Expected<std::vector<float>> first_only =
        run(data, make_options({.n_points = 1, .batch_size = 8, .max_batches = 1}));
    ASSERT_TRUE(first_only.ok());
    EXPECT_EQ(result.value(), first_only.value());
}

TEST(SampleSparse, UnconvergedPointsAreDropped) {
    // One iteration with zero tolerance: every start moves onto y = 0 and none converges.
    const Dataset data = ladder_dataset(10);
    SamplingOptions options = make_options({.n_points = 10, .batch_size = 16, .max_batches = 3});
    options.max_iter = 1;
    std::vector<BatchReport> reports;
    Expected<std::vector<float>> result = run(data, options, &reports);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().empty());
    EXPECT_EQ(reports.size(), 3u);
}

// That a seed fixes the points whatever the parallelism, and that unseeded calls differ, is
// checked once for both samplers through the module (tests/python/test_sampling.py).

TEST(SampleSparse, HugeTargetWithFewBatchesReservesOnlyWhatCanBeFound) {
    // Room for n_points x d values would be 2^41 floats; only 2 x 4 points can be found.
    const Dataset data = random_dataset(20, 2, 2, 5);
    Expected<std::vector<float>> result = run(data, make_options({.n_points = std::uint64_t{1} << 40, .batch_size = 4, .max_batches = 2}));
    ASSERT_TRUE(result.ok());
    EXPECT_LE(result.value().size(), 8u * data.d);
    check_boundary_points(data, result.value());
}

TEST(SampleSparse, ConfigurationErrorsComeThrough) {
    // Through the call's stages: the set-up's check is the call's error; options that failed
    // an earlier stage's check never reach the sampler, and are a fault if they do.
    const Dataset data = random_dataset(10, 2, 2, 6);
    const auto local = [&](const SamplingOptions& options) {
        return sample_local(SearchRows{.n = data.n, .d = data.d, .points = data.points, .classes = data.classes},
                            0.0f, options, nullptr);
    };
    const SamplingOptions overflowing =
        make_options({.n_points = std::uint64_t{1} << 63, .batch_size = 4, .max_batches = 2});
    const Expected<Sampled> result = local(overflowing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "batch dimensions are too large");

    SamplingOptions no_iterations = make_options({.n_points = 4, .batch_size = 4, .max_batches = 2});
    no_iterations.max_iter = 0;
    EXPECT_THROW(local(no_iterations), Fault);
}

TEST(SampleSparse, BuffersThatDoNotMatchTheShapeAreFaults) {
    const Dataset data = random_dataset(10, 2, 2, 6);
    const SamplingOptions options = make_options({.n_points = 4, .batch_size = 4, .max_batches = 2});
    Dataset short_data = data;
    short_data.points.pop_back();
    EXPECT_THROW(run(short_data, options), Fault);
    Dataset short_classes = data;
    short_classes.classes.pop_back();
    EXPECT_THROW(run(short_classes, options), Fault);
}

}  // namespace
}  // namespace vantrel
