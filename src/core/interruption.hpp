#pragma once
// Stopping a long call early, as when the user presses Ctrl-C. The caller supplies a poll
// (the binding's look at pending signals), which only the thread that made the token runs,
// at most once per interval. Once it asks to stop, every thread working for the call throws
// Interrupted at its next check; the checks sit between units of work (engine blocks,
// stretches of a search, tree subtrees, sparse batches), so each thread finishes at most its
// current unit, and the exception unwinds the call and frees its buffers.
// The token also carries how far the call has come, which the stages report as they go and
// the poll may read to show it: progress shown this way costs no more looks than signals do.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

namespace vantrel {

// Thrown by a check once the call must stop. Neither a SampleError nor a Fault: the reason is
// the caller's own (for the binding, the exception a signal handler left pending).
class Interrupted final : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

class Interruption {
public:
    // Returns true when the call must stop. Runs only on the thread that made the token.
    using Poll = bool (*)(void* context);
    using Clock = std::chrono::steady_clock;

    // Often enough for a prompt stop, rarely enough to cost nothing measurable.
    static constexpr std::chrono::milliseconds POLL_INTERVAL{50};

    // Checks on this thread poll once `interval` has passed since the token was made or last
    // polled: a call shorter than that never polls.
    Interruption(Poll poll, void* context, Clock::duration interval = POLL_INTERVAL);
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Throws Interrupted when the call must stop, polling first when this is the token's
    // thread and a poll is due. Safe from any thread; other threads only read the flag.
    void check() const {
        if (stop_.load(std::memory_order_relaxed)) throw Interrupted{};
        if (std::this_thread::get_id() == owner_) poll_if_due();
    }

    // Stops the call at every thread's next check, as a poll that returns true does.
    void request_stop() noexcept { stop_.store(true, std::memory_order_relaxed); }

    // `done` of `total` units of the call's work (pairs found, points converged), as the
    // stage that runs reports it; each report replaces the last. Stages report from the
    // token's thread, the poll reads there too, but any thread may read.
    struct Progress {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    void report(std::uint64_t done, std::uint64_t total) const noexcept {
        done_.store(done, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
    }
    Progress progress() const noexcept {
        return Progress{.done = done_.load(std::memory_order_relaxed),
                        .total = total_.load(std::memory_order_relaxed)};
    }

private:
    void poll_if_due() const;

    Poll poll_;
    void* context_;
    Clock::duration interval_;
    std::thread::id owner_;
    mutable Clock::time_point next_poll_;  // read and written by the owner alone
    mutable std::atomic<bool> stop_{false};
    mutable std::atomic<std::uint64_t> done_{0};
    mutable std::atomic<std::uint64_t> total_{0};
};

// Checks `token` when there is one; work without a token runs to its end.
inline void check_interruption(const Interruption* token) {
    if (token != nullptr) token->check();
}

// Reports progress to `token` when there is one.
inline void report_progress(const Interruption* token, std::uint64_t done, std::uint64_t total) {
    if (token != nullptr) token->report(done, total);
}

}  // namespace vantrel
