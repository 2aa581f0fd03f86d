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

// SipHash-1-3 fed one 64-bit word (8 little-endian bytes) at a time; inline because the row
// hashes of the identity check call it for every word of every row.
class SipHash13 {
public:
    explicit SipHash13(SipKey key) noexcept
        : v0_(key.k0 ^ 0x736f6d6570736575ULL), v1_(key.k1 ^ 0x646f72616e646f6dULL),
          v2_(key.k0 ^ 0x6c7967656e657261ULL), v3_(key.k1 ^ 0x7465646279746573ULL) {}

    void add(std::uint64_t word) noexcept {
        v3_ ^= word;
        round();
        v0_ ^= word;
        ++count_;
    }

    // The hash of the words added so far; the final block carries only their byte count.
    std::uint64_t finish() noexcept {
        const std::uint64_t last = (count_ * 8) << 56;
        v3_ ^= last;
        round();
        v0_ ^= last;
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

    void round() noexcept {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t count_ = 0;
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
