/*
 * Draws uniform floats, integers, doubles and coin flips from a ChaCha keystream whose words can
 * be addressed by position. A source is keyed by expanding a 64-bit seed or from system entropy,
 * and hands out one 16-word block at a time. Because a block depends only on the key and its
 * counter, uniform_in_box lets tasks read their own stretches of the stream through words_at, then
 * moves the source on with skip, so the values match serial draws.
 */
#include "core/random_source.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checked.hpp"
#include "core/entropy.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"

namespace vantrel {

namespace {

inline std::uint32_t rotl32(std::uint32_t x, unsigned r) { return (x << r) | (x >> (32 - r)); }

// Masking the left shift keeps r = 0 defined: both shifts are then by 0 and x comes back
// unchanged, where a shift by 32 would be undefined.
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

// Each loop pass is two rounds, four columns and then four diagonals, which is why an odd count is
// refused. Adding the input back at the end keeps the permutation from being run backwards to the
// key.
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

void RandomSource::block_at(std::uint64_t counter, std::uint32_t out[16]) const {
    // Layout: constants, key, 64-bit block counter (low word first), zero nonce.
    std::uint32_t state[16];
    for (int i = 0; i < 4; ++i) state[i] = SIGMA[i];
    for (int i = 0; i < 8; ++i) state[4 + i] = key_[i];
    state[12] = static_cast<std::uint32_t>(counter);
    state[13] = static_cast<std::uint32_t>(counter >> 32);
    state[14] = 0;
    state[15] = 0;
    chacha_block(state, out, GENERATOR_ROUNDS);
}

// Keeps the rule position() relies on: after a refill, counter_ is one past the block held in
// block_.
void RandomSource::refill() {
    block_at(counter_, block_.data());
    ++counter_;
    index_ = 0;
}

std::uint64_t RandomSource::position() const {
    // Block counter_ - 1 is in block_ while index_ < 16.
    return index_ >= 16 ? checked_mul(counter_, 16) : (counter_ - 1) * 16 + index_;
}

void RandomSource::words_at(std::uint64_t first, std::uint32_t* out, std::uint64_t count) const {
    std::uint32_t block[16];
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t at = first + done;
        block_at(at / 16, block);
        // Stops at the block's end or the request's, whichever is nearer: 30 words from position
        // 20 are taken as 12, 16 and 2.
        const std::uint64_t take = std::min<std::uint64_t>(16 - at % 16, count - done);
        std::copy_n(block + at % 16, take, out + done);
        done += take;
    }
}

void RandomSource::skip(std::uint64_t count) {
    const std::uint64_t next = checked_add(position(), count);
    counter_ = next / 16;
    // Marks the block as used up, so a target on a block boundary generates nothing until the next
    // draw. Otherwise the target's block is made now: skipping 30 words from position 20 gives 50,
    // which is block 3, index 2.
    index_ = 16;
    if (next % 16 != 0) {
        refill();
        index_ = static_cast<unsigned>(next % 16);
    }
}

std::uint32_t RandomSource::next_u32() {
    if (index_ >= 16) refill();
    return block_[index_++];
}

std::uint64_t RandomSource::next_u64() {
    // Two statements fix the order of the draws; within one expression the compiler could choose
    // either first.
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
}

RandomSource seeded_source(std::uint64_t seed) {
    // PCG32 (XSH-RR) with the seed as its state; its first eight outputs are the key.
    std::uint64_t state = seed;
    std::array<std::uint32_t, 8> key{};
    for (auto& word : key) {
        // Wraps modulo 2^64. The state advances before each output, so seed 0 still starts from
        // the increment.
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

namespace {

void check_interval(float lo, float hi) {
    // An infinite end fails the width test too, as does a finite pair whose difference overflows
    // float. Equal ends pass.
    if (std::isnan(lo) || std::isnan(hi) || lo > hi || !std::isfinite(hi - lo))
        raise_fault("uniform draw needs an ordered interval of finite width");
}

// One word's draw in the checked interval [lo, hi].
float inclusive_value(std::uint32_t word, float lo, float hi) {
    // 24 bits mapped onto [0, 1] with both ends reachable; exactly one word per draw.
    const std::uint32_t bits = word >> 8;
    if (lo == hi) return lo;
    // The divisor is 2^24 - 1, so the largest 24-bit value gives exactly 1 and reaches hi.
    const double x = static_cast<double>(bits) / 16777215.0;
    const double wide = static_cast<double>(lo) + (static_cast<double>(hi) - static_cast<double>(lo)) * x;
    float value = static_cast<float>(wide);
    if (value < lo) value = lo;
    if (value > hi) value = hi;
    return value;
}

// Words drawn at a time into a task's stack buffer.
constexpr std::uint64_t WORDS_AT_ONCE = 1024;
// Values below which a range of points is not split further.
constexpr std::uint64_t VALUES_PER_TASK = std::uint64_t{1} << 14;

}  // namespace

float uniform_f32_inclusive(RandomSource& source, float lo, float hi) {
    check_interval(lo, hi);
    return inclusive_value(source.next_u32(), lo, hi);
}

std::vector<float> uniform_in_box(RandomSource& source, std::uint64_t count, std::uint64_t d,
                                  const float* mins, const float* maxs, bool parallel) {
    if (d == 0) raise_fault("uniform_in_box needs at least one column");
    std::vector<float> values = make_buffer<float>(checked_mul(count, d));
    // An empty request returns before the intervals are looked at and leaves the stream where it
    // was.
    if (count == 0) return values;
    for (std::uint64_t j = 0; j < d; ++j) check_interval(mins[j], maxs[j]);
    // Value v (point v / d, column v % d) takes stream word first + v.
    const std::uint64_t first = source.position();
    // Called only for its overflow check, made before any task computes first + v.
    checked_add(first, values.size());
    // Counted in points, not values: 3 columns give 5461 points a range, and more than 16384
    // columns give 1.
    const std::uint64_t grain = std::max<std::uint64_t>(1, VALUES_PER_TASK / d);
    for_each_range(count, parallel && values.size() > VALUES_PER_TASK, grain,
                   [&](std::uint64_t begin, std::uint64_t end) {
                       std::uint32_t words[WORDS_AT_ONCE];
                       const std::uint64_t last = end * d;
                       std::uint64_t j = 0;  // the column of value v
                       for (std::uint64_t v = begin * d; v < last;) {
                           const std::uint64_t take = std::min(WORDS_AT_ONCE, last - v);
                           // Only reads the shared source, so tasks may overlap; skip moves it
                           // once they have finished.
                           source.words_at(first + v, words, take);
                           for (std::uint64_t t = 0; t < take; ++t, ++v) {
                               values[v] = inclusive_value(words[t], mins[j], maxs[j]);
                               // The column carries over between batches, since 1024 words need
                               // not end on a whole point: with 3 columns the second batch starts
                               // at column 1.
                               if (++j == d) j = 0;
                           }
                       }
                   });
    source.skip(values.size());
    return values;
}

std::uint64_t uniform_below(RandomSource& source, std::uint64_t m) {
    if (m == 0) raise_fault("uniform_below needs a positive bound");
    // Lemire's widening multiply; the rare low products below 2^64 mod m are redrawn.
    unsigned __int128 product = static_cast<unsigned __int128>(source.next_u64()) * m;
    auto low = static_cast<std::uint64_t>(product);
    // The threshold is below m, so a low half of m or more is accepted without the division. For m
    // = 3 the threshold is 1 and only a low half of 0 is redrawn; for a power of two it is 0 and
    // nothing is.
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
    // Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
    // rounding cannot reach 1.
    return static_cast<double>(source.next_u64() >> 11) * 0x1.0p-53;
}

bool coin(RandomSource& source) { return (source.next_u32() & 1u) != 0; }

}  // namespace vantrel
