#include "core/per_thread.hpp"

#include <bit>
#include <stdexcept>

namespace vantrel {
namespace {

// One bit per slot, set while a live thread holds it. A bit set, not a locked free list,
// so that a process forked while another thread takes a slot cannot inherit a held lock.
std::array<std::atomic<std::uint64_t>, MAX_THREAD_SLOTS / 64> taken{};

std::uint32_t take_slot() {
    for (std::uint32_t word = 0; word < taken.size(); ++word) {
        std::uint64_t bits = taken[word].load(std::memory_order_relaxed);
        while (bits != ~std::uint64_t{0}) {
            const int bit = std::countr_one(bits);
            const std::uint64_t mask = std::uint64_t{1} << bit;
            if (taken[word].compare_exchange_weak(bits, bits | mask, std::memory_order_acquire))
                return word * 64 + static_cast<std::uint32_t>(bit);
        }
    }
    throw std::length_error("more threads than per-thread scratch slots");
}

struct Slot {
    std::uint32_t value = take_slot();
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // The release orders this thread's last use of its scratch before the next holder's.
    ~Slot() {
        taken[value / 64].fetch_and(~(std::uint64_t{1} << (value % 64)),
                                    std::memory_order_release);
    }
};

}  // namespace

std::uint32_t thread_slot() {
    thread_local const Slot slot;
    return slot.value;
}

}  // namespace vantrel
