// The AVX-512 variant with fused multiply-add, built with -mavx512f -mfma and run only where
// x86_runs_avx512() says so.

#include <immintrin.h>

#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

namespace avx512_copy {
constexpr int W = 16;
// 20 of the 32 registers hold accumulators: fewer loads per multiply-add than 6 x 2 (measured
// against 6 x 2, 8 x 2 and 6 x 4; 10 rows and more run out of registers for the row pointers).
constexpr int R = 5;
constexpr int QV = 4;
using V = __m512;
using M = __mmask16;
}  // namespace avx512_copy
#define KERNEL_NS avx512_copy
#define LOAD(p) _mm512_loadu_ps(p)
#define STORE(p, v) _mm512_storeu_ps(p, v)
#define MASK_BITS(m) static_cast<unsigned>(m)
#define SPLAT(x) _mm512_set1_ps(x)
#define FMA(a, b, c) _mm512_fmadd_ps(a, b, c)
#define SUB(a, b) _mm512_sub_ps(a, b)
#define GE(a, b) _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ)
#define NO_MASK static_cast<__mmask16>(0)
#define MASK_OR(a, b) static_cast<__mmask16>((a) | (b))
#define MASK_ANY(a) ((a) != 0)
#include "search/kernels/x86_bounds.inc"
#include "search/fused_kernel.inc"

namespace avx512_copy {
#define SCALAR_FMA(a, b, c) __builtin_fmaf(a, b, c)
#include "search/kernels/x86_two_lanes.inc"
#undef SCALAR_FMA
}  // namespace avx512_copy

constinit const KernelVariant AVX512_VARIANT{
    .name = "avx512",
    .runs_here = &x86_runs_avx512,
    .group = avx512_copy::W,
    .fused_scan = &avx512_copy::scan,
    .trees = avx512_copy::TREE_SEARCHES,
    .row_scan = &avx512_copy::row_scan,
    .fold_bounds = &avx512_copy::fold_bounds,
    .record_bounds = avx512_copy::RECORD_BOUNDS,
    .packed = avx512_copy::PACKED_ROWS,
    .identity = avx512_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
