#pragma once
// Keyed hashing for the program's hash maps and sets: SipHash-1-3 under 128-bit keys
// drawn per thread from operating-system entropy. No result depends on the keys,
// since no map is ever iterated.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace vantrel {

struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

// SipHash-1-3 of `count` 64-bit words, each taken as 8 little-endian bytes.
std::uint64_t siphash13(SipKey key, const std::uint64_t* words, std::size_t count);

// A fresh key for a new table: the thread's random key, varied per call.
SipKey next_table_key();

struct KeyedU64Hash {
    SipKey key = next_table_key();
    std::size_t operator()(std::uint64_t value) const noexcept {
        return static_cast<std::size_t>(siphash13(key, &value, 1));
    }
};

template <class V>
using U64Map = std::unordered_map<std::uint64_t, V, KeyedU64Hash>;
using U64Set = std::unordered_set<std::uint64_t, KeyedU64Hash>;

}  // namespace vantrel
