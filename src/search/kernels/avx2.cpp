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
#include "search/kernels/x86_bounds.inc"
#include "search/fused_kernel.inc"

namespace avx2_copy {
#define SCALAR_FMA(a, b, c) __builtin_fmaf(a, b, c)
#include "search/kernels/x86_two_lanes.inc"
#undef SCALAR_FMA
}  // namespace avx2_copy

constinit const KernelVariant AVX2_VARIANT{
    .name = "avx2",
    .runs_here = &x86_runs_avx2,
    .group = avx2_copy::W,
    .fused_scan = &avx2_copy::scan,
    .prescreen = {},
    .trees = avx2_copy::TREE_SEARCHES,
    .row_scan = &avx2_copy::row_scan,
    .score = &avx2_copy::single_score,
    .fold_bounds = &avx2_copy::fold_bounds,
    .record_bounds = avx2_copy::RECORD_BOUNDS,
    .packed = avx2_copy::PACKED_ROWS,
    .identity = avx2_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
