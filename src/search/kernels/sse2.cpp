// The x86-64 baseline variant: SSE2 vectors, every x86-64 processor runs it. No fused
// multiply-add before AVX2: fused_multiply_add's emulation, lane by lane.

#include <immintrin.h>

#include "core/fused_multiply_add.hpp"
#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

// W lanes per vector, R rows per register block, QV query vectors per group: R x QV
// accumulators, few enough for the variant's vector registers (16, or 32 with AVX-512) and
// enough independent chains to keep both multiply-add units busy.
namespace sse2_copy {
constexpr int W = 4;
constexpr int R = 4;
constexpr int QV = 2;
using V = __m128;
using M = __m128;

inline V fma_lanes(V a, V b, V c) {
    float x[W], y[W], z[W];
    _mm_storeu_ps(x, a);
    _mm_storeu_ps(y, b);
    _mm_storeu_ps(z, c);
    for (int l = 0; l < W; ++l) z[l] = fused_multiply_add(x[l], y[l], z[l]);
    return _mm_loadu_ps(z);
}
}  // namespace sse2_copy
#define KERNEL_NS sse2_copy
#define LOAD(p) _mm_loadu_ps(p)
#define STORE(p, v) _mm_storeu_ps(p, v)
#define MASK_BITS(m) static_cast<unsigned>(_mm_movemask_ps(m))
#define SPLAT(x) _mm_set1_ps(x)
#define FMA(a, b, c) sse2_copy::fma_lanes(a, b, c)
#define SUB(a, b) _mm_sub_ps(a, b)
#define GE(a, b) _mm_cmpge_ps(a, b)
#define NO_MASK _mm_setzero_ps()
#define MASK_OR(a, b) _mm_or_ps(a, b)
#define MASK_ANY(a) (_mm_movemask_ps(a) != 0)
#include "search/kernels/x86_bounds.inc"
#include "search/fused_kernel.inc"

namespace sse2_copy {
#define SCALAR_FMA(a, b, c) fused_multiply_add(a, b, c)
#include "search/kernels/x86_two_lanes.inc"
#undef SCALAR_FMA
}  // namespace sse2_copy

constinit const KernelVariant SSE2_VARIANT{
    .name = "sse2",
    .runs_here = &runs_everywhere,
    .group = sse2_copy::W,
    .fused_scan = &sse2_copy::scan,
    .prescreen = {},
    .trees = sse2_copy::TREE_SEARCHES,
    .row_scan = &sse2_copy::row_scan,
    .score = &sse2_copy::single_score,
    .fold_bounds = &sse2_copy::fold_bounds,
    .record_bounds = sse2_copy::RECORD_BOUNDS,
    .packed = sse2_copy::PACKED_ROWS,
    .identity = sse2_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
