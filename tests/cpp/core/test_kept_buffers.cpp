/*
 * Tests the process-wide keeping of freed buffers: keep_buffer hands a vector's memory over, and
 * take_kept_buffer or make_large_buffer gets it back. Reuse is recognised by comparing data()
 * addresses, and kept_buffer_bytes shows what is held in between. The tests cover which requests a
 * kept buffer may serve, the size limits, the freeing of the oldest beyond the bound, use from
 * several threads, and use in a forked child. The fixture empties the keeping around each test, as
 * the byte counts are expected to start from zero.
 */
#include "core/kept_buffers.hpp"

#include <gtest/gtest.h>

#if defined(__unix__) || defined(__APPLE__)
#define VANTREL_TEST_FORK 1
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/large_buffer.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// An empty vector with room for exactly `count` elements.
template <class T>
std::vector<T> with_capacity(std::uint64_t count) {
    std::vector<T> buffer;
    // The vector stays empty, so the tests that use it show that keeping goes by capacity, not by
    // size.
    buffer.reserve(count);
    return buffer;
}

class KeptBuffers : public testing::Test {
protected:
    void SetUp() override { free_kept_buffers(); }
    void TearDown() override { free_kept_buffers(); }
};

TEST_F(KeptBuffers, LargeBufferReusesAKeptOneZeroed) {
    std::vector<float> first = make_large_buffer<float>(MIB / 4);
    // Non-zero contents make a reused buffer that was not cleared show up in the check for zeros
    // below.
    std::fill(first.begin(), first.end(), 7.0f);
    const float* memory = first.data();
    const std::uint64_t bytes = first.capacity() * sizeof(float);
    keep_buffer(first);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.capacity(), 0u);
    EXPECT_EQ(kept_buffer_bytes(), bytes);

    const std::vector<float> second = make_large_buffer<float>(MIB / 4 - 1000);
    EXPECT_EQ(second.data(), memory);
    EXPECT_EQ(second.size(), MIB / 4 - 1000);
    EXPECT_TRUE(std::all_of(second.begin(), second.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(kept_buffer_bytes(), 0u);

    // Nothing kept any more: the next one is fresh memory.
    const std::vector<float> third = make_large_buffer<float>(MIB / 4);
    // second still owns that memory, so the allocator cannot hand out the same address by chance.
    EXPECT_NE(third.data(), memory);
}

TEST_F(KeptBuffers, TakesOnlyABufferOfItsTypeThatFitsWithoutWaste) {
    struct Case {
        const char* what;
        std::uint64_t kept_floats;  // capacity of the kept float buffer
        std::uint64_t wanted;       // elements asked for
        bool as_float;              // else as std::uint32_t
        bool reused;
    };
    const std::uint64_t m = MIB / 4;  // 1 MiB of floats
    // With s = KEPT_BUFFER_MIN_BYTES / 4 floats of slack, the third case asks for just over (m -
    // s) * 2 / 3, so one and a half times the request plus s just reaches the kept capacity m.
    // Half of m must be refused as too wasteful, and m + 1 does not fit.
    for (const Case& c : {
             Case{"exactly its size", m, m, true, true},
             Case{"a little smaller", m, m - m / 4, true, true},
             Case{"two thirds plus the slack", m, (m - KEPT_BUFFER_MIN_BYTES / 4) * 2 / 3 + 1, true, true},
             Case{"half its size", m, m / 2, true, false},
             Case{"larger than it", m, m + 1, true, false},
             Case{"another element type", m, m, false, false},
             Case{"nothing", m, 0, true, false},
         }) {
        SCOPED_TRACE(c.what);
        free_kept_buffers();
        std::vector<float> kept = with_capacity<float>(c.kept_floats);
        const void* memory = kept.data();
        keep_buffer(kept);
        // Without this check, a buffer that was never kept would let the cases expecting no reuse
        // pass for the wrong reason.
        ASSERT_EQ(kept_buffer_bytes(), c.kept_floats * sizeof(float));
        std::vector<float> as_float;
        std::vector<std::uint32_t> as_index;
        if (c.as_float) {
            as_float = take_kept_buffer<float>(c.wanted);
        } else {
            as_index = take_kept_buffer<std::uint32_t>(c.wanted);
        }
        const void* taken = c.as_float ? static_cast<const void*>(as_float.data()) : as_index.data();
        EXPECT_EQ(taken == memory, c.reused);
        // A hit takes the buffer out of the count; a miss must leave it kept.
        EXPECT_EQ(kept_buffer_bytes(), c.reused ? 0 : c.kept_floats * sizeof(float));
    }
}

TEST_F(KeptBuffers, KeepsNeitherSmallNorOversizedBuffers) {
    // Each size is one 4-byte element outside the limits, below the smallest and above the
    // largest.
    for (const std::uint64_t bytes : {KEPT_BUFFER_MIN_BYTES - 4, KEPT_BUFFER_BYTES + 4}) {
        SCOPED_TRACE(bytes);
        std::vector<std::uint32_t> buffer = with_capacity<std::uint32_t>(bytes / 4);
        keep_buffer(buffer);
        // The caller's vector is emptied even when its memory is not kept, so keep_buffer can be
        // called without looking at the size first.
        EXPECT_EQ(buffer.capacity(), 0u);
        EXPECT_EQ(kept_buffer_bytes(), 0u);
    }
    // The lower limit itself is still kept.
    std::vector<std::uint32_t> smallest = with_capacity<std::uint32_t>(KEPT_BUFFER_MIN_BYTES / 4);
    keep_buffer(smallest);
    EXPECT_EQ(kept_buffer_bytes(), KEPT_BUFFER_MIN_BYTES);
}

// Beyond the bound the oldest go first; what is kept never exceeds it.
TEST_F(KeptBuffers, StaysWithinTheBoundByFreeingTheOldest) {
    constexpr int BUFFERS = 12;  // of about 1 MiB each, more than the bound holds
    std::vector<std::vector<std::uint64_t>> buffers;
    std::vector<const std::uint64_t*> memory;
    for (int i = 0; i < BUFFERS; ++i) {
        // Capacities grow by 512 words, or 4 KiB, per buffer, so the order by size is also the
        // order by age. All are allocated before the first is kept, which makes the twelve
        // addresses distinct.
        buffers.push_back(with_capacity<std::uint64_t>(MIB / 8 + 512 * i));
        memory.push_back(buffers.back().data());
    }
    for (auto& buffer : buffers) {
        keep_buffer(buffer);
        EXPECT_LE(kept_buffer_bytes(), KEPT_BUFFER_BYTES);
    }
    // Only as many as necessary may be freed: each buffer is at most 1 MiB + 44 KiB, so the
    // keeping must stay within 2 MiB of its bound.
    EXPECT_GT(kept_buffer_bytes(), KEPT_BUFFER_BYTES - 2 * MIB);
    // The smallest that fits is taken: the oldest, had it been kept; it was freed, so the
    // next-oldest still kept comes out, newer ones after it.
    std::vector<const std::uint64_t*> taken;
    for (;;) {
        const std::vector<std::uint64_t> buffer = take_kept_buffer<std::uint64_t>(MIB / 8);
        // Zero capacity means that no kept buffer fits; as every one here is large enough for the
        // request, the keeping is then empty.
        if (buffer.capacity() == 0) break;
        taken.push_back(buffer.data());
    }
    ASSERT_FALSE(taken.empty());
    // If 7 were taken, say, these are the addresses of buffers 5 to 11. The comparison then checks
    // both which ones survived and that they came out smallest first.
    const std::vector<const std::uint64_t*> newest(memory.end() - static_cast<std::ptrdiff_t>(taken.size()),
                                                   memory.end());
    EXPECT_EQ(taken, newest);
    EXPECT_EQ(kept_buffer_bytes(), 0u);
}

// A buffer is handed to one taker at a time: each thread marks the buffers it holds and finds
// its mark still there when it gives them back.
TEST_F(KeptBuffers, ThreadsNeverShareABuffer) {
    constexpr int THREADS = 8, ROUNDS = 300;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                // The four sizes differ by 1 KiB steps, close enough for a buffer kept by one
                // thread to serve another.
                std::vector<std::uint32_t> buffer = make_large_buffer<std::uint32_t>(MIB / 4 + 256 * (r % 4));
                // Marks run from 1 to 8, so a second holder would show by its own mark and also by
                // the zeros make_large_buffer fills in.
                std::fill(buffer.begin(), buffer.end(), static_cast<std::uint32_t>(t + 1));
                // Yielding between the writing and the check gives other threads a chance to take
                // the same buffer, if that were possible.
                std::this_thread::yield();
                if (std::any_of(buffer.begin(), buffer.end(),
                                [&](std::uint32_t v) { return v != static_cast<std::uint32_t>(t + 1); }))
                    clashes.fetch_add(1);
                keep_buffer(buffer);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_LE(kept_buffer_bytes(), KEPT_BUFFER_BYTES);
}

#if defined(VANTREL_TEST_FORK)
// A fork while another thread holds the keeping's lock leaves the child a usable keeping.
TEST_F(KeptBuffers, ForkedChildKeepsAndTakes) {
    if (const char* emulated = std::getenv("VANTREL_TEST_EMULATED"); emulated && *emulated == '1')
        GTEST_SKIP() << "qemu-user aborts in a forked child of a threaded program";
    // Threads that hold the lock most of the time.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t) {
        churn.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) static_cast<void>(kept_buffer_bytes());
        });
    }
    int failures = 0;
    // Whether a fork falls while the lock is held is a matter of chance, hence the repeated
    // attempts.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        // Only the forking thread exists in the child, so a lock copied while a churn thread held
        // it would have no owner left to release it, and the calls below would hang.
        if (child == 0) {
            std::vector<float> buffer = with_capacity<float>(MIB / 4);
            const float* memory = buffer.data();
            keep_buffer(buffer);
            const bool reused = take_kept_buffer<float>(MIB / 4).data() == memory;
            // _exit leaves without running the exit handlers and stream flushes inherited from the
            // test program.
            _exit(reused ? 0 : 1);
        }
        int status = 0;
        // Polls for up to 500 * 10 ms = 5 s, so that a hung child fails the test instead of
        // blocking it.
        for (int waited = 0; waited < 500 && waitpid(child, &status, WNOHANG) == 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A result of 0 means the child is still running: it is killed, reaped and counted as a
        // failure. If the loop already reaped it, this call returns -1 and status still holds the
        // exit status judged below.
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ++failures;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failures;
        }
    }
    // The churn threads loop until this flag is set, so it must come before the joins.
    stop.store(true);
    for (auto& thread : churn) thread.join();
    EXPECT_EQ(failures, 0);
}
#endif

}  // namespace
}  // namespace vantrel
