/*
 * Keeps a mutex-guarded deque of used vectors, one variant over the element types, with a running
 * total of their capacities in bytes. keep_buffer appends at the back and evicts from the front
 * until the newcomer fits; take_kept_buffer scans for the closest fit and moves it out, so a
 * buffer has one owner at a time. Each change to the deque adjusts the total under the same lock,
 * which the fork handlers also hold.
 */
#include "core/kept_buffers.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define VANTREL_HAS_FORK 1
#endif

namespace vantrel {
namespace {

using KeptBuffer =
    std::variant<std::vector<float>, std::vector<std::uint32_t>, std::vector<std::uint64_t>>;

std::uint64_t capacity_bytes(const KeptBuffer& kept) {
    return std::visit(
        [](const auto& buffer) {
            return static_cast<std::uint64_t>(buffer.capacity()) * sizeof(buffer[0]);
        },
        kept);
}

// The kept buffers, oldest first, and their bytes in all. Never destroyed: a call may come
// during exit from a thread that outlives static destruction.
struct Keeping {
    std::mutex lock;
    std::deque<KeptBuffer> buffers;  // guarded by lock
    std::uint64_t bytes = 0;         // guarded by lock
};

Keeping* make_keeping();

Keeping& keeping() {
    static Keeping* const kept = make_keeping();
    return *kept;
}

#if defined(VANTREL_HAS_FORK)
// Held across fork, so that the child never inherits it locked.
void before_fork() { keeping().lock.lock(); }
void after_fork() { keeping().lock.unlock(); }
#endif

Keeping* make_keeping() {
    auto* kept = new Keeping;
#if defined(VANTREL_HAS_FORK)
    static_cast<void>(pthread_atfork(before_fork, after_fork, after_fork));
#endif
    return kept;
}

}  // namespace

template <class T>
std::vector<T> take_kept_buffer(std::uint64_t count) noexcept {
    // The division bounds count before it is multiplied, so the byte sizes below cannot overflow.
    if (count == 0 || count > KEPT_BUFFER_BYTES / sizeof(T)) return {};
    // For 100,000 floats: 400,000 bytes, half as much again is 600,000, plus 65,536 gives a
    // ceiling of 665,536.
    const std::uint64_t most = count * sizeof(T) / 2 * 3 + KEPT_BUFFER_MIN_BYTES;
    Keeping& kept = keeping();
    const std::lock_guard hold(kept.lock);
    // The smallest that fits, so that larger ones stay for larger buffers.
    auto best = kept.buffers.end();
    std::uint64_t best_bytes = 0;
    for (auto it = kept.buffers.begin(); it != kept.buffers.end(); ++it) {
        const auto* buffer = std::get_if<std::vector<T>>(&*it);
        if (buffer == nullptr || buffer->capacity() < count) continue;
        const std::uint64_t bytes = capacity_bytes(*it);
        // The strict comparison leaves the oldest of equally large buffers chosen.
        if (bytes <= most && (best == kept.buffers.end() || bytes < best_bytes)) {
            best = it;
            best_bytes = bytes;
        }
    }
    if (best == kept.buffers.end()) return {};
    std::vector<T> buffer = std::get<std::vector<T>>(std::move(*best));
    kept.buffers.erase(best);
    // Uses the size measured during the scan, since the move has emptied the entry.
    kept.bytes -= best_bytes;
    buffer.clear();
    return buffer;
}

template <class T>
void keep_buffer(std::vector<T>& buffer) noexcept {
    KeptBuffer taken(std::move(buffer));
    buffer = std::vector<T>();
    const std::uint64_t bytes = capacity_bytes(taken);
    // Returning here frees the memory through the local variant, without touching the lock.
    if (bytes < KEPT_BUFFER_MIN_BYTES || bytes > KEPT_BUFFER_BYTES) return;
    Keeping& kept = keeping();
    const std::lock_guard hold(kept.lock);
    // With 5 and 1 MiB kept and 4 MiB arriving, 10 exceeds 8, so the 5 goes and 5 MiB remain in
    // all.
    while (!kept.buffers.empty() && kept.bytes + bytes > KEPT_BUFFER_BYTES) {
        kept.bytes -= capacity_bytes(kept.buffers.front());
        kept.buffers.pop_front();
    }
    try {
        kept.buffers.push_back(std::move(taken));
        // Counted only after the push succeeds, so a throw leaves the total matching the deque.
        kept.bytes += bytes;
    } catch (...) {
        // No room to note it: it is freed instead.
    }
}

std::uint64_t kept_buffer_bytes() noexcept {
    Keeping& kept = keeping();
    const std::lock_guard hold(kept.lock);
    return kept.bytes;
}

void free_kept_buffers() noexcept {
    // Declared before the lock guard and so destroyed after it: the memory is released with the
    // lock already dropped.
    std::deque<KeptBuffer> freed;
    Keeping& kept = keeping();
    const std::lock_guard hold(kept.lock);
    freed.swap(kept.buffers);
    kept.bytes = 0;
}

template std::vector<float> take_kept_buffer<float>(std::uint64_t) noexcept;
template std::vector<std::uint32_t> take_kept_buffer<std::uint32_t>(std::uint64_t) noexcept;
template std::vector<std::uint64_t> take_kept_buffer<std::uint64_t>(std::uint64_t) noexcept;
template void keep_buffer<float>(std::vector<float>&) noexcept;
template void keep_buffer<std::uint32_t>(std::vector<std::uint32_t>&) noexcept;
template void keep_buffer<std::uint64_t>(std::vector<std::uint64_t>&) noexcept;

}  // namespace vantrel
