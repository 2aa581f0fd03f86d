/*
 * Scans rows against blocks of query vectors with one kernel text compiled three times, for SSE2,
 * AVX2 and AVX-512F, and picks the copy at run time. Each section sets the lane count, the vector
 * and mask types and the macros, includes the kernel, then undefines the macros so that the next
 * section can define them anew. A caller settles the copy with resolve_simd, sizes its blocks with
 * fused_group for that copy, and passes the same copy to fused_scan, which does not test the
 * processor again.
 */
#include "lib/fused_scan.hpp"

#include <immintrin.h>

#include "lib/errors.hpp"

namespace vantrel {

namespace {

// Rows per register block and query vectors per group: R x QV accumulators, few enough for
// the 16 vector registers of the baseline and AVX2, and enough independent additions to
// keep both floating-point units busy.
constexpr int R = 4;
constexpr int QV = 2;

}  // namespace

// One copy of the kernel per instruction set, each compiled for its own target only.

#pragma GCC push_options
#pragma GCC target("sse2")
namespace baseline_copy {
// Floats per vector, 128 / 32 bits = 4. The group size is computed from it, so it must match V.
constexpr int W = 4;
using V = __m128;
using M = __m128;
}  // namespace baseline_copy
#define KERNEL_NS baseline_copy
#define LOAD(p) _mm_loadu_ps(p)
#define STORE(p, a) _mm_storeu_ps(p, a)
#define SPLAT(x) _mm_set1_ps(x)
#define ADD(a, b) _mm_add_ps(a, b)
#define MUL(a, b) _mm_mul_ps(a, b)
#define SUB(a, b) _mm_sub_ps(a, b)
// An ordered compare: a lane with a NaN on either side comes out false, as in the other two
// copies. A true lane is all ones.
#define GE(a, b) _mm_cmpge_ps(a, b)
#define NO_MASK _mm_setzero_ps()
#define MASK_OR(a, b) _mm_or_ps(a, b)
// movemask gathers the sign bit of each lane, which a true compare sets: lane 2 alone gives 4.
#define MASK_ANY(a) (_mm_movemask_ps(a) != 0)
#include "lib/fused_kernel.inc"
#undef KERNEL_NS
#undef LOAD
#undef STORE
#undef SPLAT
#undef ADD
#undef MUL
#undef SUB
#undef GE
#undef NO_MASK
#undef MASK_OR
#undef MASK_ANY
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2_copy {
constexpr int W = 8;
using V = __m256;
using M = __m256;
}  // namespace avx2_copy
#define KERNEL_NS avx2_copy
#define LOAD(p) _mm256_loadu_ps(p)
#define STORE(p, a) _mm256_storeu_ps(p, a)
#define SPLAT(x) _mm256_set1_ps(x)
#define ADD(a, b) _mm256_add_ps(a, b)
#define MUL(a, b) _mm256_mul_ps(a, b)
#define SUB(a, b) _mm256_sub_ps(a, b)
#define GE(a, b) _mm256_cmp_ps(a, b, _CMP_GE_OQ)
#define NO_MASK _mm256_setzero_ps()
#define MASK_OR(a, b) _mm256_or_ps(a, b)
#define MASK_ANY(a) (_mm256_movemask_ps(a) != 0)
#include "lib/fused_kernel.inc"
#undef KERNEL_NS
#undef LOAD
#undef STORE
#undef SPLAT
#undef ADD
#undef MUL
#undef SUB
#undef GE
#undef NO_MASK
#undef MASK_OR
#undef MASK_ANY
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512_copy {
constexpr int W = 16;
using V = __m512;
using M = __mmask16;
}  // namespace avx512_copy
#define KERNEL_NS avx512_copy
#define LOAD(p) _mm512_loadu_ps(p)
#define STORE(p, a) _mm512_storeu_ps(p, a)
#define SPLAT(x) _mm512_set1_ps(x)
#define ADD(a, b) _mm512_add_ps(a, b)
#define MUL(a, b) _mm512_mul_ps(a, b)
#define SUB(a, b) _mm512_sub_ps(a, b)
// Compares here yield one bit per lane in an integer rather than a vector, so the mask macros
// below are plain integer operations.
#define GE(a, b) _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ)
#define NO_MASK static_cast<__mmask16>(0)
#define MASK_OR(a, b) static_cast<__mmask16>((a) | (b))
#define MASK_ANY(a) ((a) != 0)
#include "lib/fused_kernel.inc"
#undef KERNEL_NS
#undef LOAD
#undef STORE
#undef SPLAT
#undef ADD
#undef MUL
#undef SUB
#undef GE
#undef NO_MASK
#undef MASK_OR
#undef MASK_ANY
#pragma GCC pop_options

namespace {

// best is a request, not a copy of the kernel, so it gives false.
bool has_copy(SimdCopy copy) {
    switch (copy) {
        case SimdCopy::baseline:
            return true;
        case SimdCopy::avx2:
            return __builtin_cpu_supports("avx2");
        case SimdCopy::avx512:
            return __builtin_cpu_supports("avx512f");
        case SimdCopy::best:
            break;
    }
    return false;
}

int lanes(SimdCopy copy) {
    switch (copy) {
        case SimdCopy::avx512:
            return avx512_copy::W;
        case SimdCopy::avx2:
            return avx2_copy::W;
        case SimdCopy::baseline:
            return baseline_copy::W;
        case SimdCopy::best:
            break;
    }
    raise_fault("fused kernel without a resolved copy");
}

}  // namespace

SimdCopy resolve_simd(SimdCopy requested) {
    if (requested != SimdCopy::best) {
        if (!has_copy(requested)) raise_fault("the processor lacks the requested SIMD copy");
        return requested;
    }
    // Widest first: processors with AVX-512F also have AVX2, so the other order would never reach
    // the 512-bit copy.
    if (has_copy(SimdCopy::avx512)) return SimdCopy::avx512;
    if (has_copy(SimdCopy::avx2)) return SimdCopy::avx2;
    return SimdCopy::baseline;
}

// Gives 8 for baseline, 16 for avx2 and 32 for avx512; best faults in lanes.
std::uint64_t fused_group(SimdCopy copy) { return static_cast<std::uint64_t>(QV * lanes(copy)); }

void fused_scan(SimdCopy copy, const float* data, std::uint64_t d, const float* h,
                const std::uint32_t* rows, std::uint64_t count, const FusedBlock& block) {
    // The width must suit the copy that scans: 16 is two baseline groups or one avx2 group, but
    // faults for avx512. A width of 0 passes.
    if (block.width % fused_group(copy) != 0) raise_fault("fused block of a partial group");
    switch (copy) {
        case SimdCopy::avx512:
            return avx512_copy::scan(data, d, h, rows, count, block);
        case SimdCopy::avx2:
            return avx2_copy::scan(data, d, h, rows, count, block);
        case SimdCopy::baseline:
            return baseline_copy::scan(data, d, h, rows, count, block);
        case SimdCopy::best:
            break;
    }
    raise_fault("fused kernel without a resolved copy");
}

}  // namespace vantrel
