/*
 * Checks that run_sampler passes its rows, options, scaled tolerance and interruption token on to
 * the dense or sparse sampler. Most tests build the same seeded rows, run them through
 * run_sampler, and expect exactly the floats that a direct sampler call gives on the same input.
 * Where one setting is changed, the result must also differ from the unchanged run, so a setting
 * lost on the way fails the test. The remaining tests cover an option error returned as a result
 * and a stop raised as an exception.
 */
#include "sampling/run_sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "core/interruption.hpp"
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

    // The fixed seed gives every instance the same 400 coordinates, so results from separate tests
    // rest on the same rows. Classes follow row parity: row 0 is class 0, row 1 is class 1, 100
    // rows each.
    Prepared() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
        for (std::uint64_t i = 0; i < n * d; ++i) points.push_back(coord(rng));
        for (std::uint64_t i = 0; i < n; ++i) classes.push_back(static_cast<std::uint32_t>(i % 2));
    }

    // Leaves the interruption unset; the interruption test adds its token to the returned value.
    SamplerParams params(const SamplingOptions& options, float scaled_tol) const {
        return SamplerParams{.options = options,
                             .points = points,
                             .classes = classes,
                             .n = n,
                             .d = d,
                             .scaled_tol = scaled_tol};
    }

    SamplerInput input(float scaled_tol) const {
        return SamplerInput{.n = n, .d = d, .points = points, .classes = classes, .scaled_tol = scaled_tol};
    }
};

// In the sparse case these sizes allow at most 3 x 16 = 48 starts for 40 points, so lowering the
// batch size to 4 caps the run at 12 points and one batch caps it at 16.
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

// For runs expected to succeed, since it unwraps the result; the error test calls run_sampler
// itself to look at the failure.
std::vector<float> run(const Prepared& p, const SamplingOptions& o, float scaled_tol) {
    return run_sampler(p.params(o, scaled_tol)).value();
}

TEST(RunSampler, SparseOptionPicksTheSampler) {
    const Prepared p;
    EXPECT_EQ(run(p, options(false), 0.0f), sample_dense(p.input(0.0f), options(false)).value());
    EXPECT_EQ(run(p, options(true), 0.0f), sample_sparse(p.input(0.0f), options(true)).value());
}

TEST(RunSampler, EveryOptionReachesTheSampler) {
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
        // Starts from fresh options for each case, so no change carries over into the next.
        SamplingOptions changed = options(c.sparse);
        c.change(changed);
        const std::vector<float> got = run(p, changed, 0.0f);
        const std::vector<float> direct = c.sparse ? sample_sparse(p.input(0.0f), changed).value()
                                                   : sample_dense(p.input(0.0f), changed).value();
        EXPECT_EQ(got, direct);
        EXPECT_NE(got, run(p, options(c.sparse), 0.0f));
    }
}

TEST(RunSampler, TheScaledToleranceIsTheOneThatCounts) {
    // The options keep tol in input units; the engine stops on scaled_tol, in normalised units.
    const Prepared p;
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        // options.tol stays 0.0 here, so a hand-off that used it in place of scaled_tol would
        // repeat the zero-tolerance run and fail the inequality below.
        const std::vector<float> loose = run(p, options(sparse), 1e-3f);
        const std::vector<float> direct = sparse ? sample_sparse(p.input(1e-3f), options(sparse)).value()
                                                 : sample_dense(p.input(1e-3f), options(sparse)).value();
        EXPECT_EQ(loose, direct);
        EXPECT_NE(loose, run(p, options(sparse), 0.0f));
    }
}

TEST(RunSampler, OptionErrorsComeBackAsResults) {
    const Prepared p;
    for (const bool sparse : {false, true}) {
        SamplingOptions bad = options(sparse);
        bad.max_iter = 0;
        const Expected<std::vector<float>> result = run_sampler(p.params(bad, 0.0f));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "max_iter must be greater than zero");
    }
}

// A poll that asks to stop from its call `stop_at` on (0: never) and counts its calls.
struct StopAt {
    int stop_at = 0;
    int calls = 0;

    static bool poll(void* self) {
        auto& p = *static_cast<StopAt*>(self);
        // The increment comes first so that calls are counted even when stop_at is 0. With stop_at
        // = 2, call 1 returns false and call 2 and later ones return true.
        return ++p.calls >= p.stop_at && p.stop_at != 0;
    }
};

// Serial, so that every check is on this thread and each run checks as often as the last.
TEST(RunSampler, TheInterruptionReachesBothSamplers) {
    const Prepared p;
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        SamplingOptions o = options(sparse);
        o.parallel = false;
        const auto with = [&](const Interruption& token) {
            SamplerParams params = p.params(o, 0.0f);
            params.interruption = &token;
            return run_sampler(std::move(params)).value();
        };
        StopAt never;
        const Interruption quiet(&StopAt::poll, &never, std::chrono::seconds(0));
        EXPECT_EQ(with(quiet), run(p, o, 0.0f));
        // The quiet run must come first: its count makes the second case stop at the very last
        // poll of a full run. A sampler that never polled would leave the count at 0, which never
        // stops, and the expected throw would fail.
        for (const int stop_at : {1, never.calls}) {
            StopAt stop{.stop_at = stop_at};
            const Interruption token(&StopAt::poll, &stop, std::chrono::seconds(0));
            EXPECT_THROW(with(token), Interrupted);
        }
    }
}

}  // namespace
}  // namespace vantrel
