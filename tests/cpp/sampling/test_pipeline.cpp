#include "sampling/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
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
    const Normalisation normalisation{.center = {3.0, -1e10}, .scale = Scale{.range = 4.0, .half = 2.0}};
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
    const Normalisation normalisation{.center = {0.0, 0.0}, .scale = Scale{.range = 1.0, .half = 0.5}};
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

}  // namespace
}  // namespace vantrel
