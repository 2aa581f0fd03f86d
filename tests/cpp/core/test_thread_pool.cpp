#include "core/thread_pool.hpp"

#include <gtest/gtest.h>

#if defined(__unix__) || defined(__APPLE__)
#define VANTREL_TEST_FORK 1
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/per_thread.hpp"

namespace vantrel {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// The ranges one call hands to its body, sorted.
std::vector<Range> ranges_of(std::uint64_t count, bool parallel, std::uint64_t grain) {
    // The body may run on several threads at once, and ranges arrive in no fixed order, hence the
    // lock here and the sort afterwards.
    std::mutex lock;
    std::vector<Range> ranges;
    for_each_range(count, parallel, grain, [&](std::uint64_t begin, std::uint64_t end) {
        const std::lock_guard hold(lock);
        ranges.emplace_back(begin, end);
    });
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// Non-empty, in order, each starting where the last ended, from 0 to count.
void expect_cover(const std::vector<Range>& ranges, std::uint64_t count) {
    std::uint64_t at = 0;
    for (const auto& [begin, end] : ranges) {
        EXPECT_EQ(begin, at);
        EXPECT_LT(begin, end);
        // Moving the expected start to this end makes a gap or an overlap show up at the next
        // range.
        at = end;
    }
    EXPECT_EQ(at, count);
}

TEST(ThreadPool, RangesCoverTheCountOnceWithoutOverlap) {
    std::printf("thread pool backend: %s\n", thread_pool_backend());
    struct Case {
        std::uint64_t count, grain;
        bool parallel;
    };
    // Counts near the top of the range catch a split that multiplies before dividing.
    for (const Case& c : {Case{1, 1, true}, Case{2, 1, true}, Case{7, 1, true},
                          Case{1000, 1, true}, Case{1000, 999, true}, Case{1000, 0, true},
                          Case{1000, 10, false}, Case{(std::uint64_t{1} << 63) + 12345,
                                                      std::uint64_t{1} << 58, true},
                          Case{~std::uint64_t{0}, std::uint64_t{1} << 60, true}}) {
        SCOPED_TRACE(testing::Message() << c.count << " by " << c.grain << " parallel " << c.parallel);
        // The bodies only record their range, so even a count near 2^64 is cheap: with a grain of
        // 2^60 it is about sixteen grains. A grain of 0 must still give non-empty ranges.
        const std::vector<Range> ranges = ranges_of(c.count, c.parallel, c.grain);
        expect_cover(ranges, c.count);
        // A serial call ignores the grain: 1000 by 10 still arrives as one range.
        if (!c.parallel) {
            EXPECT_EQ(ranges.size(), 1u);
        }
    }
    EXPECT_TRUE(ranges_of(0, true, 1).empty());
}

// Ranges of at most the grain are not split, so no range is below half of it.
TEST(ThreadPool, NoRangeIsSplitBelowTheGrain) {
    for (std::uint64_t grain : {3u, 64u, 333u, 500u, 2000u}) {
        SCOPED_TRACE(grain);
        const std::vector<Range> ranges = ranges_of(1000, true, grain);
        expect_cover(ranges, 1000);
        // For a grain of 333 the least allowed size is (333 + 1) / 2 = 167; halving 1000 gives
        // 500, then 250, which is within the grain and stays whole. A grain of 2000 requires the
        // full 1000 in one range.
        for (const auto& [begin, end] : ranges)
            EXPECT_GE(end - begin, std::min<std::uint64_t>((grain + 1) / 2, 1000));
    }
}

TEST(ThreadPool, ExceptionReachesTheCallerAfterStartedRangesFinish) {
    std::atomic<int> running{0};
    std::atomic<bool> overlap_seen_after_return{false};
    try {
        for_each_range(64, true, 1, [&](std::uint64_t begin, std::uint64_t end) {
            running.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            running.fetch_sub(1);
            // Just one range contains row 40, so there is a single exception to deliver. It is
            // thrown after the decrement, so the throwing range does not count as running.
            if (begin <= 40 && 40 < end) throw std::invalid_argument("row 40");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "row 40");
        // The bodies use this test's locals by reference, so one still running once the call has
        // returned could outlive them.
        overlap_seen_after_return = running.load() != 0;
    }
    EXPECT_FALSE(overlap_seen_after_return.load());
    // The pool is usable afterwards.
    expect_cover(ranges_of(500, true, 1), 500);
}

TEST(ThreadPool, NestedCallsRunOnTheTaskThread) {
    std::atomic<std::uint64_t> covered{0};
    std::atomic<bool> moved{false};
    for_each_range(16, true, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            // Taken inside the outer body, so the inner call is compared with the task's own
            // thread and not with the test's.
            const std::thread::id outer = std::this_thread::get_id();
            for_each_range(100, true, 1, [&](std::uint64_t b, std::uint64_t e) {
                if (std::this_thread::get_id() != outer) moved = true;
                covered.fetch_add(e - b);
            });
        }
    });
    // Sixteen outer rows times 100 inner ones; a lost or repeated inner range would change the
    // sum.
    EXPECT_EQ(covered.load(), 1600u);
    EXPECT_FALSE(moved.load());
}

TEST(ThreadPool, ConcurrentCallersEachGetTheirWholeRange) {
    constexpr int callers = 8;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t call = 0; call < 150; ++call) {
                // Gives each caller a changing size from 1 to 300: caller 2 at call 10 gets 1 +
                // (370 + 22) % 300 = 93.
                const std::uint64_t count = 1 + (call * 37 + static_cast<std::uint64_t>(t) * 11) % 300;
                std::vector<std::atomic<int>> hits(count);
                for_each_range(count, true, 1, [&](std::uint64_t begin, std::uint64_t end) {
                    for (std::uint64_t i = begin; i < end; ++i) hits[i].fetch_add(1);
                });
                // Looks for exactly one hit, so it finds both skipped and repeated indices.
                for (const auto& h : hits)
                    if (h.load() != 1) wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A pool that started a thread per call would show hundreds of thread ids here.
TEST(ThreadPool, WorkersAreMadeOnceAndReused) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    for (int call = 0; call < 300; ++call) {
        for_each_range(64, true, 1, [&](std::uint64_t, std::uint64_t) {
            // The short sleep keeps the ranges from ending at once on one thread, giving others
            // time to take some.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            const std::lock_guard hold(lock);
            seen.insert(std::this_thread::get_id());
        });
    }
    // At most one worker per hardware thread plus the caller. hardware_concurrency() may return 0
    // when the number is unknown, hence the max.
    EXPECT_LE(seen.size(), std::max(std::thread::hardware_concurrency(), 1u) + 1);
}

TEST(ThreadPool, LimitOfOneRunsOnTheCaller) {
    // The cap holds for as long as this object lives, so it must stay a named local and not a
    // temporary.
    const ThreadLimit limit(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    for_each_range(1000, true, 1, [&](std::uint64_t, std::uint64_t) {
        if (std::this_thread::get_id() != caller) elsewhere = true;
    });
    EXPECT_FALSE(elsewhere.load());
}

// The count that sizes work: the pool's threads (at most the machine's, as the pool makes no
// more workers), a limit's cap while it lives, and 1 inside a task, where calls are serial.
TEST(ThreadPool, ThreadsReportedFollowLimitsAndTasks) {
    const unsigned machine = std::max(std::thread::hardware_concurrency(), 1u);
    const unsigned free = pool_threads();
    EXPECT_GE(free, 1u);
    EXPECT_LE(free, machine);
    {
        const ThreadLimit one(1);
        EXPECT_EQ(pool_threads(), 1u);
    }
    {
        const ThreadLimit two(2);
        EXPECT_EQ(pool_threads(), std::min(free, 2u));
    }
    EXPECT_EQ(pool_threads(), free);
    std::atomic<unsigned> largest_inside{0};
    for_each_range(64, true, 1, [&](std::uint64_t, std::uint64_t) {
        unsigned seen = largest_inside.load();
        const unsigned here = pool_threads();
        while (here > seen && !largest_inside.compare_exchange_weak(seen, here)) {
        }
    });
    EXPECT_EQ(largest_inside.load(), 1u);
}

#if defined(VANTREL_TEST_FORK)
// Whether fork tests of the pool can run here; else the reason to skip them.
const char* fork_test_skip() {
    if (std::string(thread_pool_backend()) != "own")
        return "oneTBB does not support fork with its workers running";
#if defined(__SANITIZE_THREAD__)
    return "ThreadSanitizer stops a child that starts threads after a fork";
#endif
    if (const char* emulated = std::getenv("VANTREL_TEST_EMULATED"); emulated && *emulated == '1')
        return "qemu-user aborts in a forked child of a threaded program that starts threads";
    return nullptr;
}

// Only the forking thread exists in the child: a pool that kept the parent's workers would
// wait for them forever. Forks the process and expects a parallel call in the child (after
// start_thread_pool when child_starts) to cover its range.
void expect_forked_child_runs_parallel_calls(bool child_starts) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (child_starts) start_thread_pool();
        std::atomic<std::uint64_t> covered{0};
        for_each_range(1000, true, 1, [&](std::uint64_t begin, std::uint64_t end) {
            covered.fetch_add(end - begin);
        });
        _exit(covered.load() == 1000 ? 0 : 1);
    }
    int status = 0;
    for (int waited = 0; waited < 2000 && waitpid(child, &status, WNOHANG) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPool, ForkedChildRunsParallelCalls) {
    if (const char* skip = fork_test_skip()) GTEST_SKIP() << skip;
    expect_cover(ranges_of(1000, true, 1), 1000);  // the parent's workers exist
    expect_forked_child_runs_parallel_calls(false);
}

// The pool started before any call, as the module's load starts it, and again in the child.
TEST(ThreadPool, ForkedChildOfAStartedPoolRunsParallelCalls) {
    if (const char* skip = fork_test_skip()) GTEST_SKIP() << skip;
    start_thread_pool();
    start_thread_pool();  // a second start changes nothing
    expect_forked_child_runs_parallel_calls(false);
    expect_forked_child_runs_parallel_calls(true);
    expect_cover(ranges_of(1000, true, 1), 1000);  // the parent's pool still serves it
}
#endif

// Counts live objects, copies included, and remembers the thread that made the first of them. A
// copy keeps the original maker, so moving the object into storage does not hide where the factory
// ran.
struct Tracked {
    static inline std::atomic<int> alive{0};
    std::thread::id maker = std::this_thread::get_id();
    Tracked() { alive.fetch_add(1); }
    Tracked(const Tracked& other) : maker(other.maker) { alive.fetch_add(1); }
    ~Tracked() { alive.fetch_sub(1); }
};

TEST(PerThread, EachLiveThreadHasItsOwnObjectUntilTheOwnerGoes) {
    {
        PerThread<Tracked> scratch([] { return Tracked{}; });
        Tracked& mine = scratch.local();
        EXPECT_EQ(&scratch.local(), &mine);
        constexpr int threads = 12;
        std::vector<Tracked*> theirs(threads);
        std::atomic<int> arrived{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                theirs[t] = &scratch.local();
                // The factory must run on the thread that asks for the object, not on the one that
                // built the owner.
                EXPECT_EQ(theirs[t]->maker, std::this_thread::get_id());
                EXPECT_EQ(&scratch.local(), theirs[t]);
                // All stay alive together, so no two can share a slot.
                arrived.fetch_add(1);
                while (arrived.load() < threads) std::this_thread::yield();
            });
        }
        for (auto& thread : pool) thread.join();
        theirs.push_back(&mine);
        std::sort(theirs.begin(), theirs.end());
        // Once sorted, equal addresses are neighbours, so finding no adjacent pair means the 13
        // threads had 13 different objects.
        EXPECT_EQ(std::adjacent_find(theirs.begin(), theirs.end()), theirs.end());
        // The twelve threads have ended by now, yet their objects must still exist; they go with
        // the owner at the end of this scope.
        EXPECT_GE(Tracked::alive.load(), threads + 1);
    }
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST(PerThread, SlotsOfEndedThreadsAreReused) {
    // Far more threads one after another than there are slots in a chunk.
    std::set<std::uint32_t> slots;
    for (int t = 0; t < 500; ++t) {
        std::uint32_t slot = 0;
        // Joined before the next thread starts, so its slot can be free again by then.
        std::thread([&] { slot = thread_slot(); }).join();
        slots.insert(slot);
    }
    // The set is ordered, so this is the highest slot seen. Without reuse, 500 threads would need
    // 500 different slots and reach at least 499.
    EXPECT_LT(*slots.rbegin(), 8u);
}

}  // namespace
}  // namespace vantrel
