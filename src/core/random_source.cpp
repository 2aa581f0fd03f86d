#include "core/random_source.hpp"

#include <cmath>
#include <string>

#include "core/checked.hpp"
#include "core/entropy.hpp"
#include "core/errors.hpp"

namespace vantrel {

namespace {

inline std::uint32_t rotl32(std::uint32_t x, unsigned r) { return (x << r) | (x >> (32 - r)); }

inline std::uint32_t rotr32(std::uint32_t x, unsigned r) { return (x >> r) | (x << ((32 - r) & 31)); }

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = rotl32(d, 16);
    c += d; b ^= c; b = rotl32(b, 12);
    a += b; d ^= a; d = rotl32(d, 8);
    c += d; b ^= c; b = rotl32(b, 7);
}

// "expand 32-byte k" as four little-endian words.
constexpr std::uint32_t SIGMA[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
// Rounds of the generator's block function.
constexpr int GENERATOR_ROUNDS = 12;
// PCG32's LCG multiplier and increment (the reference implementation's defaults).
constexpr std::uint64_t PCG_MULTIPLIER = 6364136223846793005ull;
constexpr std::uint64_t PCG_INCREMENT = 11634580027462260723ull;

RandomSource make_thread_source() {
    std::array<std::uint32_t, 8> key{};
    try {
        fill_entropy(key.data(), sizeof(key));
    } catch (const Fault& error) {
        raise_fault(std::string("the thread's random generator failed to initialise: ") + error.what());
    }
    return RandomSource(key);
}

}  // namespace

void chacha_block(const std::uint32_t input[16], std::uint32_t output[16], int rounds) {
    if (rounds <= 0 || rounds % 2 != 0) raise_fault("chacha_block needs a positive even round count");
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = input[i];
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

RandomSource::RandomSource(const std::array<std::uint32_t, 8>& key) : key_(key) {}

void RandomSource::refill() {
    // Layout: constants, key, 64-bit block counter (low word first), zero nonce.
    std::uint32_t state[16];
    for (int i = 0; i < 4; ++i) state[i] = SIGMA[i];
    for (int i = 0; i < 8; ++i) state[4 + i] = key_[i];
    state[12] = static_cast<std::uint32_t>(counter_);
    state[13] = static_cast<std::uint32_t>(counter_ >> 32);
    state[14] = 0;
    state[15] = 0;
    chacha_block(state, block_.data(), GENERATOR_ROUNDS);
    ++counter_;
    index_ = 0;
}

std::uint32_t RandomSource::next_u32() {
    if (index_ >= 16) refill();
    return block_[index_++];
}

std::uint64_t RandomSource::next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
}

RandomSource seeded_source(std::uint64_t seed) {
    // PCG32 (XSH-RR) with the seed as its state; its first eight outputs are the key.
    std::uint64_t state = seed;
    std::array<std::uint32_t, 8> key{};
    for (auto& word : key) {
        state = state * PCG_MULTIPLIER + PCG_INCREMENT;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<unsigned>(state >> 59);
        word = rotr32(xorshifted, rot);
    }
    return RandomSource(key);
}

RandomSource& thread_source() {
    // A failed initialisation throws and is retried at the next call.
    thread_local RandomSource source = make_thread_source();
    return source;
}

std::uint64_t next_u64(RandomSource& source) { return source.next_u64(); }

std::uint64_t entropy_seed() { return next_u64(thread_source()); }

float uniform_f32_inclusive(RandomSource& source, float lo, float hi) {
    if (std::isnan(lo) || std::isnan(hi) || lo > hi || !std::isfinite(hi - lo))
        raise_fault("uniform draw needs an ordered interval of finite width");
    // 24 bits mapped onto [0, 1] with both ends reachable; exactly one word per draw.
    const std::uint32_t bits = source.next_u32() >> 8;
    if (lo == hi) return lo;
    const double x = static_cast<double>(bits) / 16777215.0;
    const double wide = static_cast<double>(lo) + (static_cast<double>(hi) - static_cast<double>(lo)) * x;
    float value = static_cast<float>(wide);
    if (value < lo) value = lo;
    if (value > hi) value = hi;
    return value;
}

std::vector<float> uniform_in_box(RandomSource& source, std::uint64_t count, std::uint64_t d,
                                  const float* mins, const float* maxs) {
    if (d == 0) raise_fault("uniform_in_box needs at least one column");
    std::vector<float> values = make_buffer<float>(checked_mul(count, d));
    std::size_t at = 0;
    for (std::uint64_t p = 0; p < count; ++p)
        for (std::uint64_t j = 0; j < d; ++j) values[at++] = uniform_f32_inclusive(source, mins[j], maxs[j]);
    return values;
}

std::uint64_t uniform_below(RandomSource& source, std::uint64_t m) {
    if (m == 0) raise_fault("uniform_below needs a positive bound");
    // Lemire's widening multiply; the rare low products below 2^64 mod m are redrawn.
    unsigned __int128 product = static_cast<unsigned __int128>(source.next_u64()) * m;
    auto low = static_cast<std::uint64_t>(product);
    if (low < m) {
        const std::uint64_t threshold = (0 - m) % m;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(source.next_u64()) * m;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

double unit_f64(RandomSource& source) {
    return static_cast<double>(source.next_u64() >> 11) * 0x1.0p-53;
}

bool coin(RandomSource& source) { return (source.next_u32() & 1u) != 0; }

}  // namespace vantrel
