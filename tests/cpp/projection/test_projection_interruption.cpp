// Stopping engine runs early: on every search path, serial and on the pool, a stop ends the
// run with Interrupted at the next check, and a token that never stops changes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "core/interruption.hpp"
#include "core/thread_pool.hpp"
#include "projection/projection.hpp"
#include "search/search.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A poll that asks to stop from its call `stop_at` on (0: never), counts its calls and notes
// whether it ever ran on a thread other than the one that made it.
struct StopAt {
    int stop_at = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> foreign{false};
    std::thread::id owner = std::this_thread::get_id();

    static bool poll(void* self) {
        auto& p = *static_cast<StopAt*>(self);
        if (std::this_thread::get_id() != p.owner) p.foreign = true;
        const int call = ++p.calls;
        return p.stop_at != 0 && call >= p.stop_at;
    }
};

// Random rows of k classes in [-0.5, 0.5]^d and m start points; each case takes one path
// through the search where the checks sit. A one-iteration serial run checks at least
// `checks` times, so that no stretch of work between two checks is longer than a block, a
// subtree or a stretch of a scan:
//  - many blocks: the iteration and each of its 16 blocks of 125 points;
//  - tree: each class of 20000 rows at its root and at its two subtrees, then the iteration
//    and its 16 blocks;
//  - long scan: the iteration and its one block, whose two classes of 20000 rows of 64
//    values are scanned in two stretches each, with a check between them;
//  - one by one: the iteration, its block and each of its 8 queries, scored one by one (too
//    many columns for a register group of queries).
struct Case {
    const char* name;
    std::uint64_t n, d, m;
    std::uint32_t k;
    SearchPath path;
    int checks;
};

const Case CASES[] = {
    {"many blocks", 3000, 8, 2000, 3, SearchPath::fused, 1 + 16},
    {"tree", 40000, 2, 2000, 2, SearchPath::tree, 2 * 3 + 1 + 16},
    {"long scan", 40000, 64, 8, 2, SearchPath::fused, 1 + 1 + 2 * 1},
    {"one by one", 3, 300000, 8, 2, SearchPath::fused, 1 + 1 + 8},
};

struct Problem {
    Case c;
    std::vector<float> data, starts, half;
    std::vector<std::uint32_t> classes;

    explicit Problem(const Case& c_) : c(c_), data(c.n * c.d), starts(c.m * c.d), classes(c.n) {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
        for (float& v : data) v = coord(rng);
        for (float& v : starts) v = coord(rng);
        for (std::uint64_t i = 0; i < c.n; ++i) classes[i] = static_cast<std::uint32_t>(i % c.k);
        half = half_squared_norms(data, c.n, c.d);
    }

    SearchData rows() const {
        return SearchData{.n = c.n, .d = c.d, .points = data, .classes = classes, .half_norms = half};
    }

    EngineOptions engine(bool parallel, std::uint64_t max_iter, const Interruption* token) const {
        return EngineOptions{.max_iter = max_iter,
                             .scaled_tol = 0.0f,
                             .parallel = parallel,
                             .track_iterations = true,
                             .interruption = token};
    }

    // The search (built with the token too) and one engine run.
    ProjectionResult run(bool parallel, std::uint64_t max_iter, const Interruption* token) const {
        const NearestSearch search(
            rows(), SearchOptions{.path = c.path, .parallel = parallel, .interruption = token});
        return project_to_boundary(starts, search, engine(parallel, max_iter, token));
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

// Serially every check is on this thread, so a poll asked at every check sees each one; a
// stop at any of them, the second or the last of the whole run, ends the run.
TEST(InterruptedProjection, SerialRunStopsAtTheNextCheck) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Problem p(c);
        const ProjectionResult plain = p.run(false, 1, nullptr);
        StopAt never;
        const Interruption quiet(&StopAt::poll, &never, 0s);
        expect_identical(p.run(false, 1, &quiet), plain);
        const int checks = never.calls;
        EXPECT_GE(checks, c.checks);
        for (const int stop_at : {1, 2, checks}) {
            SCOPED_TRACE(stop_at);
            StopAt stop{.stop_at = stop_at};
            const Interruption token(&StopAt::poll, &stop, 0s);
            EXPECT_THROW(p.run(false, 1, &token), Interrupted);
        }
    }
}

// The tree of a class of many rows is built in subtrees, with a check before each.
TEST(InterruptedProjection, TreeBuildStops) {
    const Problem p(CASES[1]);
    const auto build = [&](bool parallel, const Interruption& token) {
        const NearestSearch search(p.rows(), SearchOptions{.path = SearchPath::tree,
                                                           .parallel = parallel,
                                                           .interruption = &token});
        EXPECT_EQ(search.path(), SearchPath::tree);
    };
    StopAt stop{.stop_at = 2};
    const Interruption polled(&StopAt::poll, &stop, 0s);
    EXPECT_THROW(build(false, polled), Interrupted);
    Interruption requested(nullptr, nullptr);
    requested.request_stop();
    EXPECT_THROW(build(true, requested), Interrupted);
}

// On the pool only this thread polls; the others see the flag at their next check, and the
// exception comes back here. A stop requested before the run stops it on any thread.
TEST(InterruptedProjection, PoolRunStopsAndOnlyTheCallerPolls) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Problem p(c);
        const ProjectionResult plain = p.run(false, 3, nullptr);
        for (const unsigned threads : {2u, 7u}) {
            SCOPED_TRACE(threads);
            const ThreadLimit limit(threads);
            StopAt never;
            const Interruption quiet(&StopAt::poll, &never, 0s);
            expect_identical(p.run(true, 3, &quiet), plain);
            EXPECT_FALSE(never.foreign);
            // The caller polls at least once per iteration, whichever blocks it runs.
            for (const int stop_at : {1, 2}) {
                StopAt stop{.stop_at = stop_at};
                const Interruption token(&StopAt::poll, &stop, 0s);
                EXPECT_THROW(p.run(true, 3, &token), Interrupted);
                EXPECT_FALSE(stop.foreign);
            }
            Interruption requested(nullptr, nullptr);
            requested.request_stop();
            EXPECT_THROW(p.run(true, 3, &requested), Interrupted);
        }
    }
}

// A search that served an interrupted run (its per-thread scratch left mid-scan) serves the
// next run as a fresh one.
TEST(InterruptedProjection, NextRunIsAsIfNoneWasInterrupted) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Problem p(c);
        const NearestSearch search(p.rows(), SearchOptions{.path = c.path, .parallel = true});
        const ProjectionResult plain = project_to_boundary(p.starts, search, p.engine(true, 2, nullptr));
        for (const int stop_at : {1, 2}) {
            StopAt stop{.stop_at = stop_at};
            const Interruption token(&StopAt::poll, &stop, 0s);
            EXPECT_THROW(project_to_boundary(p.starts, search, p.engine(true, 2, &token)),
                         Interrupted);
            expect_identical(project_to_boundary(p.starts, search, p.engine(true, 2, nullptr)),
                             plain);
        }
    }
}

}  // namespace
}  // namespace vantrel
