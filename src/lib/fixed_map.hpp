#pragma once
// A map from 64-bit keys to 64-bit values with room fixed at construction: open addressing
// with linear probing over a power-of-two table at most half full, hashed with SipHash-1-3
// under a random key. No node allocation per entry and no growth, so filling it costs one
// pass; it is never iterated.

#include <cstdint>
#include <vector>

#include "lib/checked.hpp"
#include "lib/hashing.hpp"

namespace vantrel {

class FixedU64Map {
public:
    explicit FixedU64Map(std::uint64_t max_entries) {
        std::uint64_t capacity = 16;
        while (capacity < checked_mul(max_entries, 2)) capacity = checked_mul(capacity, 2);
        mask_ = capacity - 1;
        slots_ = make_buffer<Slot>(capacity);
        max_entries_ = max_entries;
    }

    // The value stored for key, or nullptr.
    const std::uint64_t* find(std::uint64_t key) const {
        for (std::uint64_t s = home(key);; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (!slot.used) return nullptr;
            if (slot.key == key) return &slot.value;
        }
    }

    // Stores key -> value; the key must be absent.
    void insert(std::uint64_t key, std::uint64_t value) {
        if (size_ == max_entries_) raise_fault("fixed map is full");
        std::uint64_t s = home(key);
        while (slots_[s].used) s = (s + 1) & mask_;
        slots_[s] = Slot{key, value, true};
        ++size_;
    }

    std::uint64_t size() const { return size_; }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint64_t value = 0;
        bool used = false;
    };

    std::uint64_t home(std::uint64_t key) const { return hash_(key) & mask_; }

    KeyedU64Hash hash_;
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t max_entries_ = 0;
};

}  // namespace vantrel
