#include "search/fused_scan.hpp"

#include <immintrin.h>

#include "core/errors.hpp"

namespace vantrel {

namespace {

// Row values per chunk of the scan (64 KiB): a chunk stays in the core's cache while every
// query group of the block goes over it.
constexpr std::uint64_t CHUNK_VALUES = 16384;

}  // namespace

// One copy of the kernel per instruction set, each compiled for its own target only.

#pragma GCC push_options
#pragma GCC target("sse2")
// Each copy: W lanes per vector, R rows per register block, QV query vectors per group:
// R x QV accumulators, few enough for the copy's vector registers (16, or 32 with AVX-512)
// and enough independent chains to keep both multiply-add units busy.
namespace baseline_copy {
constexpr int W = 4;
constexpr int R = 4;
constexpr int QV = 2;
using V = __m128;
using M = __m128;

// No fused multiply-add before AVX2: the C library's fmaf, lane by lane.
inline V fma_lanes(V a, V b, V c) {
    float x[W], y[W], z[W];
    _mm_storeu_ps(x, a);
    _mm_storeu_ps(y, b);
    _mm_storeu_ps(z, c);
    for (int l = 0; l < W; ++l) z[l] = __builtin_fmaf(x[l], y[l], z[l]);
    return _mm_loadu_ps(z);
}
}  // namespace baseline_copy
#define KERNEL_NS baseline_copy
#define LOAD(p) _mm_loadu_ps(p)
#define MASK_BITS(m) static_cast<unsigned>(_mm_movemask_ps(m))
#define SPLAT(x) _mm_set1_ps(x)
#define FMA(a, b, c) baseline_copy::fma_lanes(a, b, c)
#define SUB(a, b) _mm_sub_ps(a, b)
#define GE(a, b) _mm_cmpge_ps(a, b)
#define NO_MASK _mm_setzero_ps()
#define MASK_OR(a, b) _mm_or_ps(a, b)
#define MASK_ANY(a) (_mm_movemask_ps(a) != 0)
#include "search/fused_kernel.inc"
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2_copy {
constexpr int W = 8;
constexpr int R = 4;
constexpr int QV = 2;
using V = __m256;
using M = __m256;
}  // namespace avx2_copy
#define KERNEL_NS avx2_copy
#define LOAD(p) _mm256_loadu_ps(p)
#define MASK_BITS(m) static_cast<unsigned>(_mm256_movemask_ps(m))
#define SPLAT(x) _mm256_set1_ps(x)
#define FMA(a, b, c) _mm256_fmadd_ps(a, b, c)
#define SUB(a, b) _mm256_sub_ps(a, b)
#define GE(a, b) _mm256_cmp_ps(a, b, _CMP_GE_OQ)
#define NO_MASK _mm256_setzero_ps()
#define MASK_OR(a, b) _mm256_or_ps(a, b)
#define MASK_ANY(a) (_mm256_movemask_ps(a) != 0)
#include "search/fused_kernel.inc"
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,fma")
namespace avx512_copy {
constexpr int W = 16;
constexpr int R = 6;
constexpr int QV = 2;
using V = __m512;
using M = __mmask16;
}  // namespace avx512_copy
#define KERNEL_NS avx512_copy
#define LOAD(p) _mm512_loadu_ps(p)
#define MASK_BITS(m) static_cast<unsigned>(m)
#define SPLAT(x) _mm512_set1_ps(x)
#define FMA(a, b, c) _mm512_fmadd_ps(a, b, c)
#define SUB(a, b) _mm512_sub_ps(a, b)
#define GE(a, b) _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ)
#define NO_MASK static_cast<__mmask16>(0)
#define MASK_OR(a, b) static_cast<__mmask16>((a) | (b))
#define MASK_ANY(a) ((a) != 0)
#include "search/fused_kernel.inc"
#pragma GCC pop_options

namespace {

bool has_copy(SimdCopy copy) {
    switch (copy) {
        case SimdCopy::baseline:
            return true;
        case SimdCopy::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case SimdCopy::avx512:
            return __builtin_cpu_supports("avx512f");
        case SimdCopy::best:
            break;
    }
    return false;
}

int group(SimdCopy copy) {
    switch (copy) {
        case SimdCopy::avx512:
            return avx512_copy::W * avx512_copy::QV;
        case SimdCopy::avx2:
            return avx2_copy::W * avx2_copy::QV;
        case SimdCopy::baseline:
            return baseline_copy::W * baseline_copy::QV;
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
    if (has_copy(SimdCopy::avx512)) return SimdCopy::avx512;
    if (has_copy(SimdCopy::avx2)) return SimdCopy::avx2;
    return SimdCopy::baseline;
}

std::uint64_t fused_group(SimdCopy copy) { return static_cast<std::uint64_t>(group(copy)); }

void fused_scan(SimdCopy copy, const float* data, std::uint64_t d, const float* h,
                const std::uint32_t* rows, std::uint64_t count, const FusedBlock& block) {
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
