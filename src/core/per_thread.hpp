#pragma once
// Per-thread scratch objects that work on any thread, the pool's workers and the callers'
// threads alike, whichever thread-pool backend the build uses.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vantrel {

// The most threads alive at once that may use PerThread.
inline constexpr std::uint32_t MAX_THREAD_SLOTS = 64 * 1024;

// A small number for the calling thread, unique among the live threads of the process and
// reused after a thread ends, so that per-thread tables stay as small as the peak number of
// threads. Lock-free; throws std::length_error when MAX_THREAD_SLOTS threads hold one.
std::uint32_t thread_slot();

// One T per thread that asks for it, made by the factory on that thread's first local() and
// kept until the owner goes: scratch space that tasks reuse instead of allocating. A thread
// that ends leaves its T to the next thread given the same slot.
template <class T>
class PerThread {
public:
    explicit PerThread(std::function<T()> make) : make_(std::move(make)) {}
    ~PerThread() {
        for (auto& place : chunks_) {
            Chunk* chunk = place.load(std::memory_order_acquire);
            if (!chunk) continue;
            for (auto& item : *chunk) delete item.load(std::memory_order_acquire);
            delete chunk;
        }
    }
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    T& local() {
        const std::uint32_t slot = thread_slot();
        std::atomic<T*>& item = chunk(slot / CHUNK)[slot % CHUNK];
        // Only the thread holding the slot writes it, so it needs no exchange; the release
        // pairs with the destructor's acquire.
        T* value = item.load(std::memory_order_relaxed);
        if (!value) {
            value = new T(make_());
            item.store(value, std::memory_order_release);
        }
        return *value;
    }

private:
    static constexpr std::uint32_t CHUNK = 64;
    using Chunk = std::array<std::atomic<T*>, CHUNK>;

    // Chunks are made on first use, so an instance costs one table of pointers up front.
    Chunk& chunk(std::uint32_t index) {
        std::atomic<Chunk*>& place = chunks_[index];
        Chunk* chunk = place.load(std::memory_order_acquire);
        if (chunk) return *chunk;
        auto made = std::make_unique<Chunk>();  // value-initialised: all null
        if (place.compare_exchange_strong(chunk, made.get(), std::memory_order_acq_rel))
            return *made.release();
        return *chunk;  // another thread's chunk won
    }

    std::function<T()> make_;
    std::array<std::atomic<Chunk*>, MAX_THREAD_SLOTS / CHUNK> chunks_{};
};

}  // namespace vantrel
