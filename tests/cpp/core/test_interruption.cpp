/*
 * Checks when an interruption token calls its poll function and how a stop spreads to other
 * threads. A counting poll stands behind most tokens, so each test can tell a check that polled
 * from one that only looked at the stop state. Checks are made both on the thread that built the
 * token and on short-lived helper threads.
 */
#include "core/interruption.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A poll that counts its calls and asks to stop from call `stop_at` on (0: never).
struct CountingPoll {
    std::atomic<int> calls{0};
    int stop_at = 0;

    // The token passes back the pointer it was built with, so the counter must outlive the token;
    // each test therefore declares the counter first.
    static bool poll(void* self) {
        auto& p = *static_cast<CountingPoll*>(self);
        const int call = ++p.calls;
        return p.stop_at != 0 && call >= p.stop_at;
    }
};

// Runs check() on a thread of its own; true when it threw Interrupted.
bool interrupted_elsewhere(const Interruption& token) {
    // A plain bool is enough, since join() orders the helper's write before the read below.
    bool thrown = false;
    std::thread([&] {
        try {
            token.check();
        } catch (const Interrupted&) {
            thrown = true;
        }
    }).join();
    return thrown;
}

TEST(Interruption, OnlyTheMakingThreadPolls) {
    CountingPoll counter;
    const Interruption token(&CountingPoll::poll, &counter, 0s);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(interrupted_elsewhere(token));
    EXPECT_EQ(counter.calls, 0);
    token.check();
    token.check();
    EXPECT_EQ(counter.calls, 2);
}

TEST(Interruption, PollsAreSpacedByTheInterval) {
    struct Case {
        std::chrono::steady_clock::duration interval;
        int polls_after_ten_checks;
    };
    // An interval of zero polls on each of the ten checks, while an hour lets none of them poll.
    for (const Case& c : {Case{0s, 10}, Case{1h, 0}}) {
        CountingPoll counter;
        const Interruption token(&CountingPoll::poll, &counter, c.interval);
        for (int i = 0; i < 10; ++i) token.check();
        EXPECT_EQ(counter.calls, c.polls_after_ten_checks);
    }
    // Counted from the token's making, then from each poll.
    CountingPoll counter;
    const Interruption token(&CountingPoll::poll, &counter, 300ms);
    token.check();
    EXPECT_EQ(counter.calls, 0);
    std::this_thread::sleep_for(350ms);
    token.check();
    // This check follows the poll at once, within the new 300 ms interval, so the count stays at
    // 1.
    token.check();
    EXPECT_EQ(counter.calls, 1);
    std::this_thread::sleep_for(350ms);
    token.check();
    EXPECT_EQ(counter.calls, 2);
}

TEST(Interruption, AStopReachesEveryThreadWithoutFurtherPolls) {
    CountingPoll counter;
    counter.stop_at = 3;
    const Interruption token(&CountingPoll::poll, &counter, 0s);
    token.check();
    token.check();
    // Still false after two polls, because the stop starts with the third call; the helper thread
    // does not add a call itself.
    EXPECT_FALSE(interrupted_elsewhere(token));
    EXPECT_THROW(token.check(), Interrupted);
    EXPECT_TRUE(interrupted_elsewhere(token));
    EXPECT_THROW(token.check(), Interrupted);
    EXPECT_EQ(counter.calls, 3);
}

TEST(Interruption, RequestedStopNeedsNoPoll) {
    CountingPoll counter;
    Interruption polled(&CountingPoll::poll, &counter, 0s);
    Interruption unpolled(nullptr, nullptr);
    for (Interruption* token : {&polled, &unpolled}) {
        token->check();
        std::thread([token] { token->request_stop(); }).join();
        EXPECT_THROW(token->check(), Interrupted);
        EXPECT_THROW(check_interruption(token), Interrupted);
        EXPECT_TRUE(interrupted_elsewhere(*token));
    }
    // The one call comes from the first check on the polled token; once a stop is requested, later
    // checks throw before polling.
    EXPECT_EQ(counter.calls, 1);
    EXPECT_NO_THROW(check_interruption(nullptr));
}

}  // namespace
}  // namespace vantrel
