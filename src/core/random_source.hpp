#pragma once
// RandomSource: the ChaCha stream cipher with 12 rounds used as a keystream generator
// (nonce 0, 64-bit block counter from 0). Seeded sources derive their 256-bit key from a
// 64-bit seed by the PCG32 expansion; thread sources are keyed from 32 bytes of
// operating-system entropy. A source is used by one thread at a time.

#include <array>
#include <cstdint>
#include <vector>

namespace vantrel {

// One ChaCha block: `input` is the 16-word state, `output` receives the 16 keystream words.
// `rounds` is 12 for the generator; 20 reproduces the published test vectors.
void chacha_block(const std::uint32_t input[16], std::uint32_t output[16], int rounds);

class RandomSource {
public:
    explicit RandomSource(const std::array<std::uint32_t, 8>& key);

    std::uint32_t next_u32();
    std::uint64_t next_u64();  // low word first

    // For drawing a long run of words on many threads: the stream position of the word that
    // next_u32 gives next (words counted from the stream's start), the `count` words from
    // stream position `first` written to out (const: it only reads the key, so many threads
    // may call it at once), and the source moved on by `count` words, as that many calls of
    // next_u32 would move it.
    std::uint64_t position() const;
    void words_at(std::uint64_t first, std::uint32_t* out, std::uint64_t count) const;
    void skip(std::uint64_t count);

private:
    void refill();
    void block_at(std::uint64_t counter, std::uint32_t out[16]) const;

    std::array<std::uint32_t, 8> key_;
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, 16> block_{};
    unsigned index_ = 16;
};

RandomSource seeded_source(std::uint64_t seed);
// The calling thread's source, created on first use from operating-system entropy.
RandomSource& thread_source();
std::uint64_t next_u64(RandomSource& source);
std::uint64_t entropy_seed();

// Uniform in the closed interval [lo, hi]; always consumes the same amount of stream.
float uniform_f32_inclusive(RandomSource& source, float lo, float hi);
// count x d values, row-major; coordinate j uniform in [mins[j], maxs[j]], value by value as
// uniform_f32_inclusive draws them. With parallel set, ranges of points are drawn on the pool
// from their own stream positions: the same values, and the source left in the same state.
std::vector<float> uniform_in_box(RandomSource& source, std::uint64_t count, std::uint64_t d,
                                  const float* mins, const float* maxs, bool parallel = false);
// Uniform in [0, m) without bias; m >= 1.
std::uint64_t uniform_below(RandomSource& source, std::uint64_t m);
// Uniform in [0, 1) with 53 bits of resolution.
double unit_f64(RandomSource& source);
bool coin(RandomSource& source);

}  // namespace vantrel
