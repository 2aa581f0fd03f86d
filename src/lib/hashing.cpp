#include "lib/hashing.hpp"

#include "lib/entropy.hpp"

namespace vantrel {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

struct ThreadKey {
    SipKey key{};
    ThreadKey() { fill_entropy(&key, sizeof key); }
};

}  // namespace

std::uint64_t siphash13(SipKey key, const std::uint64_t* words, std::size_t count) {
    SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
               key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    for (std::size_t i = 0; i < count; ++i) {
        s.v3 ^= words[i];
        s.round();
        s.v0 ^= words[i];
    }
    // Final block: no tail bytes, only the message length in the top byte.
    const std::uint64_t last = static_cast<std::uint64_t>(count * 8) << 56;
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey next_table_key() {
    // Drawn once per thread; each table gets its own variant, so two tables never share a key.
    thread_local ThreadKey thread_key;
    SipKey key = thread_key.key;
    thread_key.key.k0 += 1;
    return key;
}

}  // namespace vantrel
