#include "core/hashing.hpp"

#include "core/entropy.hpp"

namespace vantrel {
namespace {

struct ThreadKey {
    SipKey key{};
    ThreadKey() { fill_entropy(&key, sizeof key); }
};

}  // namespace

std::uint64_t siphash13(SipKey key, const std::uint64_t* words, std::size_t count) {
    SipHash13 hash(key);
    for (std::size_t i = 0; i < count; ++i) hash.add(words[i]);
    return hash.finish();
}

SipKey next_table_key() {
    // Drawn once per thread; each table gets its own variant, so two tables never share a key.
    thread_local ThreadKey thread_key;
    SipKey key = thread_key.key;
    thread_key.key.k0 += 1;
    return key;
}

}  // namespace vantrel
