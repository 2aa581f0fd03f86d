#include "sampling/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/interruption.hpp"
#include "core/errors.hpp"
#include "sampling/dense.hpp"
#include "sampling/sparse.hpp"

namespace vantrel {
namespace {

// Two interleaved classes of uniform rows in the unit square (normalised units).
struct Prepared {
    std::uint64_t n = 200;
    std::uint64_t d = 2;
    std::vector<float> points;
    std::vector<std::uint32_t> classes;

    Prepared() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
        for (std::uint64_t i = 0; i < n * d; ++i) points.push_back(coord(rng));
        for (std::uint64_t i = 0; i < n; ++i) classes.push_back(static_cast<std::uint32_t>(i % 2));
    }

    SearchRows rows() const { return SearchRows{.n = n, .d = d, .points = points, .classes = classes}; }

    // The sampler that `sparse` names, run directly over a set-up of the rows.
    std::vector<float> direct(const SamplingOptions& options, float scaled_tol) const {
        const LocalSetup local(rows(), scaled_tol, options, nullptr);
        return (options.sparse ? sparse_run(local.setup(), options) : dense_run(local.setup(), options))
            .value()
            .points;
    }
};

SamplingOptions options(bool sparse) {
    return SamplingOptions{.n_points = 40,
                           .max_iter = 30,
                           .tol = 0.0,
                           .sparse = sparse,
                           .parallel = true,
                           .seed = 11,
                           .batch_size = 16,
                           .max_batches = 3};
}

std::vector<float> run(const Prepared& p, const SamplingOptions& o, float scaled_tol,
                       const Interruption* interruption = nullptr) {
    return sample_local(p.rows(), scaled_tol, o, interruption).value().points;
}

TEST(SampleLocal, SparseOptionPicksTheSampler) {
    const Prepared p;
    EXPECT_EQ(run(p, options(false), 0.0f), p.direct(options(false), 0.0f));
    EXPECT_EQ(run(p, options(true), 0.0f), p.direct(options(true), 0.0f));
}

TEST(SampleLocal, EveryOptionReachesTheSampler) {
    // Each case changes one option; the hand-off must give what the sampler gives with it,
    // and the change must show in the result (else the case could not catch a lost option).
    struct Case {
        const char* name;
        bool sparse;
        void (*change)(SamplingOptions&);
    };
    const Case cases[] = {
        {"dense n_points", false, [](SamplingOptions& o) { o.n_points = 7; }},
        {"dense max_iter", false, [](SamplingOptions& o) { o.max_iter = 1; }},
        {"dense seed", false, [](SamplingOptions& o) { o.seed = 12; }},
        {"sparse n_points", true, [](SamplingOptions& o) { o.n_points = 5; }},
        {"sparse max_iter", true, [](SamplingOptions& o) { o.max_iter = 2; }},
        {"sparse seed", true, [](SamplingOptions& o) { o.seed = 12; }},
        {"sparse batch_size", true, [](SamplingOptions& o) { o.batch_size = 4; }},
        {"sparse max_batches", true, [](SamplingOptions& o) { o.max_batches = 1; }},
    };
    const Prepared p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplingOptions changed = options(c.sparse);
        c.change(changed);
        const std::vector<float> got = run(p, changed, 0.0f);
        EXPECT_EQ(got, p.direct(changed, 0.0f));
        EXPECT_NE(got, run(p, options(c.sparse), 0.0f));
    }
}

TEST(SampleLocal, TheScaledToleranceIsTheOneThatCounts) {
    // The options keep tol in input units; the engine stops on scaled_tol, in normalised units.
    const Prepared p;
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        const std::vector<float> loose = run(p, options(sparse), 1e-3f);
        EXPECT_EQ(loose, p.direct(options(sparse), 1e-3f));
        EXPECT_NE(loose, run(p, options(sparse), 0.0f));
    }
}

TEST(SampleLocal, OnlyTheSetUpsCheckComesBackAsAResult) {
    // The earlier stages check the options; ones that failed a check are a fault here. The
    // set-up's own check, the sparse buffer sizes, is the call's error.
    const Prepared p;
    for (const bool sparse : {false, true}) {
        SamplingOptions bad = options(sparse);
        bad.max_iter = 0;
        EXPECT_THROW(sample_local(p.rows(), 0.0f, bad, nullptr), Fault);
    }
    SamplingOptions huge = options(true);
    huge.n_points = std::uint64_t{1} << 63;
    const Expected<Sampled> result = sample_local(p.rows(), 0.0f, huge, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "batch dimensions are too large");
}

TEST(SamplePrepared, MapsTheSampledPointsBack) {
    const Prepared p;
    const Normalisation normalisation{.center = {3.0, -1e10}, .scale = Scale{.range = 4.0, .half_range = 2.0}};
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        const std::vector<double> back =
            sample_prepared(PreparedData{.rows = p.rows(), .normalisation = normalisation, .scaled_tol = 0.0f},
                            options(sparse), nullptr)
                .value()
                .points;
        EXPECT_EQ(back, denormalize_rows(run(p, options(sparse), 0.0f), normalisation, false));
    }
}

// A poll that asks to stop from its call `stop_at` on (0: never) and counts its calls.
struct StopAt {
    int stop_at = 0;
    int calls = 0;

    static bool poll(void* self) {
        auto& p = *static_cast<StopAt*>(self);
        return ++p.calls >= p.stop_at && p.stop_at != 0;
    }
};

// Serial, so that every check is on this thread and each run checks as often as the last.
// The last checks are those of the mapping back.
TEST(SamplePrepared, TheInterruptionReachesEveryStage) {
    const Prepared p;
    const Normalisation normalisation{.center = {0.0, 0.0}, .scale = Scale{.range = 1.0, .half_range = 0.5}};
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        SamplingOptions o = options(sparse);
        o.parallel = false;
        const auto with = [&](const Interruption& token) {
            return sample_prepared(
                       PreparedData{.rows = p.rows(), .normalisation = normalisation, .scaled_tol = 0.0f},
                       o, &token)
                .value()
                .points;
        };
        StopAt never;
        const Interruption quiet(&StopAt::poll, &never, std::chrono::seconds(0));
        EXPECT_EQ(with(quiet), denormalize_rows(run(p, o, 0.0f), normalisation, false));
        for (const int stop_at : {1, never.calls}) {
            StopAt stop{.stop_at = stop_at};
            const Interruption token(&StopAt::poll, &stop, std::chrono::seconds(0));
            EXPECT_THROW(with(token), Interrupted);
        }
    }
}

// The distance from a point to row i, in double.
double to_row(const Prepared& p, const float* point, std::uint64_t i) {
    double sum = 0.0;
    for (std::uint64_t t = 0; t < p.d; ++t) {
        const double delta = static_cast<double>(point[t]) - p.points[i * p.d + t];
        sum += delta * delta;
    }
    return std::sqrt(sum);
}

// The nearest row's distance by brute force.
double nearest_row(const Prepared& p, const float* point) {
    double best = INFINITY;
    for (std::uint64_t i = 0; i < p.n; ++i) best = std::min(best, to_row(p, point, i));
    return best;
}

// The distance to the nearer row of a pair.
double to_pair(const Prepared& p, const float* point, BoundaryPair pair) {
    return std::min(to_row(p, point, pair.lo), to_row(p, point, pair.hi));
}

TEST(SampleLocal, TheRecordOfEachMode) {
    const Prepared p;
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        const Sampled s = sample_local(p.rows(), 0.0f, options(sparse), nullptr, true).value();
        const std::uint64_t k = s.pairs.size();
        ASSERT_EQ(s.points.size(), k * p.d);
        ASSERT_EQ(s.converged.size(), k);
        ASSERT_EQ(s.iterations.size(), k);
        ASSERT_EQ(s.distances.size(), k);
        EXPECT_EQ(s.points, run(p, options(sparse), 0.0f));  // the same points as ever
        if (sparse) {
            EXPECT_GT(k, 20u);
            EXPECT_LE(k, 40u);
        } else {
            EXPECT_EQ(k, 40u);
        }
        std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
        for (std::uint64_t i = 0; i < k; ++i) {
            EXPECT_EQ(s.iterations[i] > 0, s.converged[i] == 1) << i;
            EXPECT_LE(s.iterations[i], 30u);
            if (s.converged[i]) {
                EXPECT_LT(s.pairs[i].lo, s.pairs[i].hi);
                EXPECT_NE(p.classes[s.pairs[i].lo], p.classes[s.pairs[i].hi]);
            }
            const float* point = &s.points[i * p.d];
            EXPECT_NEAR(s.distances[i], to_pair(p, point, s.pairs[i]), 1e-6) << i;
            // With no tolerance a point converges only where its last search found its pair:
            // the nearer row of the pair is its nearest row.
            if (s.converged[i]) {
                EXPECT_NEAR(s.distances[i], nearest_row(p, point), 1e-6) << i;
            }
            distinct.insert({s.pairs[i].lo, s.pairs[i].hi});
        }
        if (sparse) {
            EXPECT_EQ(distinct.size(), k);
            EXPECT_EQ(std::count(s.converged.begin(), s.converged.end(), 1), static_cast<long>(k));
            EXPECT_GE(s.batches, 3u);
        } else {
            EXPECT_EQ(s.batches, 0u);
        }
        EXPECT_TRUE(sample_local(p.rows(), 0.0f, options(sparse), nullptr).value().distances.empty());
    }
}

TEST(SampleLocal, TheSampleStageReportsItsProgress) {
    const Prepared p;
    for (const bool sparse : {false, true}) {
        const Interruption token(nullptr, nullptr, std::chrono::hours(1));
        const Sampled s = sample_local(p.rows(), 0.0f, options(sparse), &token).value();
        const auto converged = static_cast<std::uint64_t>(std::count(s.converged.begin(), s.converged.end(), 1));
        EXPECT_EQ(token.progress(), (Interruption::Progress{.done = sparse ? s.pairs.size() : converged,
                                                            .total = 40}));
    }
}

TEST(ProjectPrepared, EveryStartInOrderMappedBack) {
    const Prepared p;
    const Normalisation normalisation{.center = {1.0, -2.0}, .scale = Scale{.range = 4.0, .half_range = 2.0}};
    SamplingOptions o = options(false);
    o.n_points = 3;
    // The first start is row 0 itself; the second may move along column 1 only.
    const std::vector<float> points = {p.points[0], p.points[1], 0.1f, 0.2f, -0.3f, 0.4f};
    const auto starts = [&](std::vector<std::uint8_t> movable, std::vector<double> fixed) {
        return Starts{.m = 3, .d = 2, .points = points, .movable = std::move(movable), .fixed = std::move(fixed)};
    };
    const MappedSample free = project_prepared(
        PreparedData{.rows = p.rows(), .normalisation = normalisation, .scaled_tol = 0.0f}, starts({}, {}), o, nullptr);
    ASSERT_EQ(free.points.size(), 6u);
    ASSERT_EQ(free.distances.size(), 3u);
    const LocalSetup local(p.rows(), 0.0f, o, nullptr);
    const Sampled direct = project_points(local.setup(), points, {}, o);
    EXPECT_EQ(free.points, denormalize_rows(direct.points, normalisation, false));
    EXPECT_EQ(free.sampled.pairs, direct.pairs);
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_NEAR(free.distances[i], 4.0 * to_pair(p, &direct.points[i * 2], direct.pairs[i]), 1e-5);

    const MappedSample held = project_prepared(
        PreparedData{.rows = p.rows(), .normalisation = normalisation, .scaled_tol = 0.0f},
        starts({0, 1}, {7.0, 8.0, 9.0}), o, nullptr);
    EXPECT_EQ(held.points[0], 7.0);
    EXPECT_EQ(held.points[2], 8.0);
    EXPECT_EQ(held.points[4], 9.0);
    EXPECT_NE(held.points[1], free.points[1]);
}

}  // namespace
}  // namespace vantrel

