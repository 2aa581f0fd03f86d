/*
 * Runs the caller's poll at most once per interval on the token's own thread, and turns a true
 * answer into the shared stop flag and an Interrupted thrown here.
 */
#include "core/interruption.hpp"

namespace vantrel {

Interruption::Interruption(Poll poll, void* context, Clock::duration interval)
    : poll_(poll),
      context_(context),
      interval_(interval),
      owner_(std::this_thread::get_id()),
      next_poll_(Clock::now() + interval) {}

void Interruption::poll_if_due() const {
    const Clock::time_point now = Clock::now();
    if (now < next_poll_) return;
    // Without a poll the token stops only on request_stop.
    const bool stop = poll_ != nullptr && poll_(context_);
    // Reads the clock again, so a slow poll does not eat into the next interval.
    next_poll_ = Clock::now() + interval_;
    if (!stop) return;
    stop_.store(true, std::memory_order_relaxed);
    throw Interrupted{};
}

}  // namespace vantrel
