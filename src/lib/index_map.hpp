#pragma once
// A map from 64-bit keys to 32-bit indices that grows as keys arrive: open addressing with
// linear probing over a power-of-two table kept at most half full, hashed with SipHash-1-3
// under a random key. Two flat arrays instead of a node per entry; it is never iterated, so
// nothing depends on the key.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lib/checked.hpp"
#include "lib/hashing.hpp"

namespace vantrel {

class U64IndexMap {
public:
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;  // marks an empty slot; never a value

    U64IndexMap() { allocate(16); }

    // The value stored for key; absent, `value` is stored for it and returned.
    std::uint32_t find_or_insert(std::uint64_t key, std::uint32_t value) {
        if (value == NONE) raise_fault("index map value out of range");
        std::uint64_t s = home(key);
        for (; values_[s] != NONE; s = (s + 1) & mask_)
            if (keys_[s] == key) return values_[s];
        if (checked_mul(checked_add(size_, 1), 2) > capacity()) {
            grow();
            s = home(key);
            while (values_[s] != NONE) s = (s + 1) & mask_;
        }
        keys_[s] = key;
        values_[s] = value;
        ++size_;
        return value;
    }

    std::uint64_t size() const { return size_; }

private:
    std::uint64_t capacity() const { return mask_ + 1; }
    std::uint64_t home(std::uint64_t key) const { return siphash13(key_, &key, 1) & mask_; }

    void allocate(std::uint64_t capacity) {
        keys_ = make_buffer<std::uint64_t>(capacity);
        values_ = make_buffer<std::uint32_t>(capacity);
        std::fill(values_.begin(), values_.end(), NONE);
        mask_ = capacity - 1;
    }

    void grow() {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::uint32_t> values = std::move(values_);
        allocate(checked_mul(capacity(), 2));
        for (std::uint64_t s = 0; s < keys.size(); ++s) {
            if (values[s] == NONE) continue;
            std::uint64_t t = home(keys[s]);
            while (values_[t] != NONE) t = (t + 1) & mask_;
            keys_[t] = keys[s];
            values_[t] = values[s];
        }
    }

    SipKey key_ = next_table_key();
    std::vector<std::uint64_t> keys_;    // capacity entries; meaningful where values_ is set
    std::vector<std::uint32_t> values_;  // capacity entries; NONE where empty
    std::uint64_t mask_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace vantrel
