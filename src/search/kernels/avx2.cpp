// The AVX2 variant with fused multiply-add, built with -mavx2 -mfma and run only where
// x86_runs_avx2() says so.

#include <immintrin.h>

#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

namespace avx2_copy {
constexpr int W = 8;
// R rows by QV query vectors of accumulators: 12 of the 16 registers, with the QV query
// values and a row value beside them (measured against 4 x 2).
constexpr int R = 6;
constexpr int QV = 2;
using V = __m256;
using M = __m256;
}  // namespace avx2_copy
#define KERNEL_NS avx2_copy
#define LOAD(p) _mm256_loadu_ps(p)
#define STORE(p, v) _mm256_storeu_ps(p, v)
#define MASK_BITS(m) static_cast<unsigned>(_mm256_movemask_ps(m))
#define SPLAT(x) _mm256_set1_ps(x)
#define FMA(a, b, c) _mm256_fmadd_ps(a, b, c)
#define SUB(a, b) _mm256_sub_ps(a, b)
#define GE(a, b) _mm256_cmp_ps(a, b, _CMP_GE_OQ)
#define NO_MASK _mm256_setzero_ps()
#define MASK_OR(a, b) _mm256_or_ps(a, b)
#define MASK_ANY(a) (_mm256_movemask_ps(a) != 0)
// MINPS(v, l) is exactly v < l ? v : l, MAXPS(v, h) v > h ? v : h.
#define QUAD __m128
#define QLOAD(p) _mm_loadu_ps(p)
#define QSPLAT(x) _mm_set1_ps(x)
#define QSTORE(p, v) _mm_storeu_ps(p, v)
#define LOWER(v, l) _mm_min_ps(v, l)
#define UPPER(v, h) _mm_max_ps(v, h)
#include "search/fold_bounds.inc"
#undef QUAD
#undef QLOAD
#undef QSTORE
#undef QSPLAT
#undef LOWER
#undef UPPER
#include "search/fused_kernel.inc"

namespace avx2_copy {
#define SCALAR_FMA(a, b, c) __builtin_fmaf(a, b, c)
#define TWO __m128d
#define TWO_WIDEN(p) _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))))
#define TWO_SPLAT(x) _mm_set1_pd(x)
#define TWO_ADD(a, b) _mm_add_pd(a, b)
#define TWO_SUB(a, b) _mm_sub_pd(a, b)
#define TWO_MUL(a, b) _mm_mul_pd(a, b)
#define TWO_LANE(v, l) ((l) == 0 ? _mm_cvtsd_f64(v) : _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)))
// MAXPD(q, l) is exactly q > l ? q : l, MINPD(m, h) m < h ? m : h.
#define TWO_CLAMP(q, l, h) _mm_min_pd(_mm_max_pd(q, l), h)
#include "search/tree_leaf.inc"
#define TWO_LOAD(p) _mm_loadu_pd(p)
#define TWO_STORE(p, v) _mm_storeu_pd(p, v)
// MINPD(x, l) is exactly x < l ? x : l, MAXPD(x, h) x > h ? x : h.
#define TWO_MIN(x, l) _mm_min_pd(x, l)
#define TWO_MAX(x, h) _mm_max_pd(x, h)
#define TWO_DIV(a, b) _mm_div_pd(a, b)
#define TWO_ZERO(v) (_mm_movemask_pd(_mm_cmpeq_pd(v, _mm_setzero_pd())) == 3)
#define TWO_STORE_FLOATS(p, v) _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm_cvtpd_ps(v))
#include "search/packed_rows.inc"
// Four loads and two compares per group: lane masks narrowed to one byte per slot, in order.
#define IDENTITY_GROUP_MASKS(group, tag, index_bits)                                             \
    const __m128i zero = _mm_setzero_si128(), want = _mm_set1_epi32(static_cast<int>(tag));     \
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(index_bits));                      \
    const auto* q = reinterpret_cast<const __m128i*>(group);                                    \
    const __m128i s0 = _mm_load_si128(q), s1 = _mm_load_si128(q + 1);                            \
    const __m128i s2 = _mm_load_si128(q + 2), s3 = _mm_load_si128(q + 3);                        \
    const __m128i e = _mm_packs_epi16(_mm_packs_epi32(_mm_cmpeq_epi32(s0, zero), _mm_cmpeq_epi32(s1, zero)), \
                                      _mm_packs_epi32(_mm_cmpeq_epi32(s2, zero), _mm_cmpeq_epi32(s3, zero))); \
    const __m128i t = _mm_packs_epi16(                                                           \
        _mm_packs_epi32(_mm_cmpeq_epi32(_mm_srl_epi32(s0, shift), want), _mm_cmpeq_epi32(_mm_srl_epi32(s1, shift), want)), \
        _mm_packs_epi32(_mm_cmpeq_epi32(_mm_srl_epi32(s2, shift), want), _mm_cmpeq_epi32(_mm_srl_epi32(s3, shift), want))); \
    const auto empty = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(e)));  \
    const auto same = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(t)));   \
    return empty | (same & ~empty) << 32;
// Two words per step: adding +0.0 makes both zeros alike, PMULUDQ multiplies the low halves of
// each 64-bit lane by the high halves shifted down.
#define IDENTITY_NH_STEPS(values, keys, steps)                                                    \
    __m128i acc = _mm_setzero_si128();                                                           \
    const __m128 zero = _mm_setzero_ps();                                                        \
    for (std::uint64_t s = 0; s < (steps); ++s) {                                                \
        const __m128 v = _mm_add_ps(_mm_loadu_ps((values) + 4 * s), zero);                       \
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>((keys) + 2 * s));     \
        const __m128i x = _mm_add_epi32(_mm_castps_si128(v), k);                                 \
        acc = _mm_add_epi64(acc, _mm_mul_epu32(x, _mm_srli_epi64(x, 32)));                       \
    }                                                                                            \
    std::uint64_t lanes[2];                                                                      \
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);                                    \
    return lanes[0] + lanes[1];
#include "search/row_identity.inc"
#undef IDENTITY_GROUP_MASKS
#undef IDENTITY_NH_STEPS
#undef TWO_LOAD
#undef TWO_STORE
#undef TWO_MIN
#undef TWO_MAX
#undef TWO_DIV
#undef TWO_ZERO
#undef TWO_STORE_FLOATS
#undef SCALAR_FMA
#undef TWO
#undef TWO_WIDEN
#undef TWO_SPLAT
#undef TWO_ADD
#undef TWO_SUB
#undef TWO_MUL
#undef TWO_LANE
#undef TWO_CLAMP
}  // namespace avx2_copy

constinit const KernelVariant AVX2_VARIANT{
    .name = "avx2",
    .runs_here = &x86_runs_avx2,
    .group = avx2_copy::W,
    .fused_scan = &avx2_copy::scan,
    .trees = avx2_copy::TREE_SEARCHES,
    .row_scan = &avx2_copy::row_scan,
    .fold_bounds = &avx2_copy::fold_bounds,
    .record_bounds = avx2_copy::RECORD_BOUNDS,
    .packed = avx2_copy::PACKED_ROWS,
    .identity = avx2_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
