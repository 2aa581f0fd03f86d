// The aarch64 variant: Advanced SIMD, which every aarch64 processor has, with a fused
// multiply-add per lane (vfmaq_f32).

#include <arm_neon.h>

#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

namespace neon_copy {
constexpr int W = 4;
constexpr int R = 4;
constexpr int QV = 4;  // 32 vector registers: 16 accumulators
using V = float32x4_t;
using M = uint32x4_t;

// Lane l's all-ones or all-zeros as bit l.
inline unsigned mask_bits(M m) {
    const uint32x4_t weights = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(m, weights));
}
}  // namespace neon_copy
#define KERNEL_NS neon_copy
#define LOAD(p) vld1q_f32(p)
#define STORE(p, v) vst1q_f32(p, v)
#define MASK_BITS(m) neon_copy::mask_bits(m)
#define SPLAT(x) vdupq_n_f32(x)
#define FMA(a, b, c) vfmaq_f32(c, a, b)
#define SUB(a, b) vsubq_f32(a, b)
#define GE(a, b) vcgeq_f32(a, b)
#define NO_MASK vdupq_n_u32(0)
#define MASK_OR(a, b) vorrq_u32(a, b)
#define MASK_ANY(a) (vmaxvq_u32(a) != 0)
#include "search/fused_kernel.inc"

namespace neon_copy {
#define SCALAR_FMA(a, b, c) __builtin_fmaf(a, b, c)
#include "search/tree_leaf.inc"
#undef SCALAR_FMA
}  // namespace neon_copy

constinit const KernelVariant NEON_VARIANT{
    .name = "neon",
    .runs_here = &runs_everywhere,
    .group = neon_copy::W,
    .fused_scan = &neon_copy::scan,
    .leaf_scan = &neon_copy::leaf_scan,
    .leaf_scores = &neon_copy::leaf_scores,
};

}  // namespace vantrel
