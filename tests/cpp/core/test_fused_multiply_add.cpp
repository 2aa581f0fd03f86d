/*
 * Tests that a * b + c is rounded once, to the nearest float with ties to even. A table of
 * hand-worked cases checks both emulated_fmaf and fused_multiply_add. Where the processor has the
 * instruction, a million drawn triples then compare the emulation with it bit for bit. Inputs
 * draws them in five kinds, each aimed at a region where a shortcut through double or a range
 * error would show.
 */
#include "core/fused_multiply_add.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#if defined(__x86_64__)
#include "search/kernels/variants.hpp"
#endif

namespace vantrel {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_ = std::numeric_limits<float>::quiet_NaN();
constexpr float MAX = std::numeric_limits<float>::max();
constexpr float TINY = std::numeric_limits<float>::denorm_min();

std::string hex(float x) {
    char text[32];
    // %a prints the float exactly, so a mismatch in the last bit is visible in the message.
    std::snprintf(text, sizeof text, "%a", static_cast<double>(x));
    return text;
}

// Same bits, or both NaN (payloads may differ).
::testing::AssertionResult same(float got, float want) {
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    // Comparing bits rather than values tells -0 from +0, which == treats as equal.
    if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << hex(got) << " instead of " << hex(want);
}

// Results worked out by hand: ties and near-ties that rounding twice gets wrong, signed
// zeros, products beyond float's range, results in the subnormal range, and what infinities
// and NaN give.
TEST(FusedMultiplyAdd, RoundsOnceOnKnownCases) {
    struct Case {
        const char* what;
        float a, b, c, want;
    };
    const float m = 0x1.001p0f;  // m * m = (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: halfway between floats
    // Adding 2^-80 to m * m in double loses the addend; the tie then goes to even, 0x1.002p0,
    // though the exact sum lies above it and must give 0x1.002002p0. At the top, floats near MAX
    // are 2^104 apart, so adding 2^103 is the tie that rounds to infinity. At the bottom, 2^-75 *
    // 2^-75 = 2^-150 is half of TINY and goes to 0, while 2^-150 + TINY is 1.5 TINY and goes to 2
    // TINY.
    const Case cases[] = {
        {"product at a tie, a tiny addend above it", m, m, 0x1p-80f, 0x1.002002p0f},
        {"product at a tie, a tiny addend below it", m, m, -0x1p-80f, 0x1.002p0f},
        {"product at a tie, no addend: to even", m, m, 0.0f, 0x1.002p0f},
        {"a product just past a tie with the addend", 0x1p-24f, 0x1.000002p0f, 1.0f, 0x1.000002p0f},
        {"exact cancellation gives +0", -3.0f, 5.0f, 15.0f, 0.0f},
        {"the rounding error of a product", 0x1.000002p0f, 0x1.000002p0f, -0x1.000004p0f,
         0x1p-46f},
        {"-0 plus -0 stays -0", -0.0f, 1.0f, -0.0f, -0.0f},
        {"-0 plus +0 is +0", -0.0f, 1.0f, 0.0f, 0.0f},
        {"a product beyond float's range brought back", MAX, 2.0f, -MAX, MAX},
        {"a product beyond float's range", MAX, 2.0f, 0.0f, INF},
        {"overflow at the last tie", MAX, 1.0f, 0x1p103f, INF},
        {"just below the last tie", MAX, 1.0f, 0x1.fffffep102f, MAX},
        {"a subnormal product, tie to even 0", 0x1p-75f, 0x1p-75f, 0.0f, 0.0f},
        {"a subnormal product above the tie", 0x1.8p-75f, 0x1p-75f, 0.0f, TINY},
        {"a subnormal product and addend", 0x1p-140f, 0x1p-10f, TINY, 2 * TINY},
        {"a subnormal product just past the tie", 0x1p-75f, 0x1.000002p-75f, 0.0f, TINY},
        {"infinity times zero", INF, 0.0f, 1.0f, NAN_},
        {"infinities of opposite signs", INF, 1.0f, -INF, NAN_},
        {"an infinite product", INF, -2.0f, 1.0f, -INF},
        {"an infinite addend", 2.0f, 3.0f, INF, INF},
        {"NaN", NAN_, 1.0f, 1.0f, NAN_},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same(emulated_fmaf(c.a, c.b, c.c), c.want)) << c.what;
        EXPECT_TRUE(same(fused_multiply_add(c.a, c.b, c.c), c.want)) << c.what;
    }
}

// The processor's instruction, where this test can be sure of having it.
#if defined(__x86_64__)
[[gnu::target("fma"), gnu::noinline]] float instruction_fmaf(float a, float b, float c) {
    // The target attribute lets the compiler emit the instruction here even if the rest of the
    // file is built without it. Call this only after has_instruction() returned true: a processor
    // lacking the instruction would trap.
    return __builtin_fmaf(a, b, c);
}
bool has_instruction() { return x86_runs_avx2(); }
#elif defined(__aarch64__)
[[gnu::noinline]] float instruction_fmaf(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}
bool has_instruction() { return true; }
#else
// Only a placeholder so that the test compiles; has_instruction() is false here and the test skips
// before calling it.
float instruction_fmaf(float, float, float) { return 0.0f; }
bool has_instruction() { return false; }
#endif

// Inputs drawn to reach the hard cases: any bits at all (NaN, infinities, subnormals
// included); products with few significant bits, so often exactly at a tie, with addends
// far smaller; addends that nearly cancel the product; results near float's smallest and
// largest values.
class Inputs {
public:
    struct Triple {
        float a, b, c;
    };

    Triple next(int kind) {
        switch (kind) {
        case 0:
            return {any(), any(), any()};
        case 1: {
            const float a = few_bits(), b = few_bits();
            // The addend is below 2^-19 in size, while the product is at least 1, so it mostly
            // just decides which side of a tie the sum falls on.
            return {a, b, std::ldexp(sign() * unit(), exponent(-80, -20))};
        }
        case 2: {
            const float a = scaled(-30, 30), b = scaled(-30, 30);
            // The product of two 24-bit significands fits double's 53 bits, so it is exact and
            // this cast is its only rounding.
            const float near = static_cast<float>(static_cast<double>(a) * b);
            const auto shift = static_cast<std::int32_t>(draw() % 9) - 4;
            // Adding to the bit pattern steps through neighbouring floats, here by -4 to 4. With
            // shift 0 the sum is exactly the rounding error of the product; otherwise it is a few
            // units in the last place more or less.
            return {a, b, -std::bit_cast<float>(std::bit_cast<std::int32_t>(near) + shift)};
        }
        case 3:
            // Products run from 2^-160 to just under 2^-118, across the whole subnormal range, and
            // the addend is 0 to 63 steps of the smallest subnormal.
            return {scaled(-80, -60), scaled(-80, -60), sign() * TINY * static_cast<float>(draw() % 64)};
        default:
            // Products run from 2^120 to just under 2^130, on both sides of float's limit near
            // 2^128. An addend drawn with exponent 128 is already infinite.
            return {scaled(60, 64), scaled(60, 64), sign() * scaled(100, 128)};
        }
    }

private:
    std::uint32_t draw() { return static_cast<std::uint32_t>(engine_()); }
    float any() { return std::bit_cast<float>(draw()); }
    float sign() { return (draw() & 1) ? -1.0f : 1.0f; }
    // 0x3f800000 is the pattern of 1.0f; the shift leaves 23 random bits, which fill the fraction
    // and leave the exponent alone.
    float unit() { return std::bit_cast<float>(0x3f800000u | (draw() >> 9)); }  // [1, 2)
    int exponent(int low, int high) {
        return low + static_cast<int>(draw() % static_cast<std::uint32_t>(high - low + 1));
    }
    float scaled(int low, int high) { return std::ldexp(sign() * unit(), exponent(low, high)); }
    float few_bits() {  // 12 to 14 significant bits: products of 24 to 28, often at a tie
        // A shift of 10, 11 or 12 keeps the top 13, 12 or 11 fraction bits; the implicit leading
        // one makes that 14, 13 or 12 significant bits.
        const std::uint32_t mask = 0x007fffffu << (10 + draw() % 3) & 0x007fffffu;
        return std::bit_cast<float>(0x3f800000u | (draw() & mask)) * sign();
    }

    // The fixed seed gives the same draws in every run, so a failure can be reproduced.
    std::mt19937_64 engine_{20270104};
};

TEST(FusedMultiplyAdd, EmulationMatchesTheInstruction) {
    if (!has_instruction()) GTEST_SKIP() << "no fused multiply-add instruction to compare with";
    Inputs inputs;
    for (int kind = 0; kind < 5; ++kind) {
        int wrong = 0;
        for (int i = 0; i < 200000; ++i) {
            const auto [a, b, c] = inputs.next(kind);
            const auto result = same(emulated_fmaf(a, b, c), instruction_fmaf(a, b, c));
            // Every mismatch is counted, but only the first five of a kind are printed.
            if (!result && ++wrong <= 5)
                ADD_FAILURE() << "kind " << kind << ": " << hex(a) << " * " << hex(b) << " + "
                              << hex(c) << ": " << result.message();
        }
        EXPECT_EQ(wrong, 0) << "kind " << kind;
    }
}

}  // namespace
}  // namespace vantrel
