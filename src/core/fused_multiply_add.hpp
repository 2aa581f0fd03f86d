#pragma once
// Single-precision a * b + c rounded once (to nearest, ties to even), the same bits on every
// target whatever its C library: the processor's instruction where the target has one, else
// emulated in double precision. A C library's fmaf need not round once (some give other bits
// on about a third of inputs), so the code that must match the instruction never calls it.

#include <bit>
#include <cfloat>
#include <cstdint>

namespace vantrel {

// a * b + c rounded once, without the instruction. The product of two floats is exact in
// double (48 significant bits at most, exponents well inside double's range), and so is the
// error of the double sum (two-sum). The sum rounded to odd (inexact: its last bit set) has
// 53 bits, at least two more than float's 24, so rounding it to float gives the correctly
// rounded result, with no error from rounding twice. An infinite or NaN operand gives an
// infinite or NaN sum with a NaN error, which is left as it is.
[[gnu::always_inline]] inline float emulated_fmaf(float a, float b, float c) {
    static_assert(FLT_EVAL_METHOD == 0, "each operation must round to its own type");
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double z = static_cast<double>(c);
    const double s = p + z;
    const double back = s - p;
    const double error = (p - (s - back)) + (z - back);
    auto bits = std::bit_cast<std::uint64_t>(s);
    // Inexact with an even last bit: the true sum lies between s and its odd neighbour on the
    // error's side. (s is never 0 then: a sum that rounds to 0 is exact.)
    if ((error > 0.0 || error < 0.0) && (bits & 1) == 0) {
        if ((error > 0.0) == (s > 0.0)) {
            ++bits;  // away from zero
        } else {
            --bits;  // towards zero
        }
    }
    return static_cast<float>(std::bit_cast<double>(bits));
}

// a * b + c rounded once.
[[gnu::always_inline]] inline float fused_multiply_add(float a, float b, float c) {
#if defined(__FMA__) || defined(__aarch64__) || defined(__ARM_FEATURE_FMA)
    return __builtin_fmaf(a, b, c);  // the instruction, inline
#else
    return emulated_fmaf(a, b, c);
#endif
}

}  // namespace vantrel
