// The aarch64 variant: Advanced SIMD, which every aarch64 processor has, with a fused
// multiply-add per lane (vfmaq_f32).

#include <arm_neon.h>

#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

namespace neon_copy {
// Also the variant's group, so a block of queries is padded to a multiple of 4.
constexpr int W = 4;
constexpr int R = 4;
constexpr int QV = 4;  // 32 vector registers: 16 accumulators
using V = float32x4_t;
using M = uint32x4_t;

// Lane l's all-ones or all-zeros as bit l.
inline unsigned mask_bits(M m) {
    // Lane l keeps only the bit 1 << l of its mask, so the sum across lanes joins distinct bits
    // without a carry: lanes on, off, on, on give 1 + 4 + 8 = 13.
    const uint32x4_t weights = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(m, weights));
}

static inline bool both_zero(float64x2_t v) {
    // The comparison holds for -0.0 as for +0.0 and fails for NaN. Each lane is then all ones or
    // all zeros, so the AND below is nonzero only when both lanes were zero.
    const uint64x2_t zero = vceqq_f64(v, vdupq_n_f64(0.0));
    return (vgetq_lane_u64(zero, 0) & vgetq_lane_u64(zero, 1)) != 0;
}

// q > l ? q : l, then m < h ? m : h, lane by lane.
static inline float64x2_t clamp_lanes(float64x2_t q, float64x2_t l, float64x2_t h) {
    // A comparison with NaN is false and selects the second operand, so a NaN in q becomes l. With
    // l = 1 and h = 3, q = 5 passes here and becomes 3 below, while q = 0 becomes 1 here and stays
    // 1.
    const float64x2_t m = vbslq_f64(vcgtq_f64(q, l), q, l);
    return vbslq_f64(vcltq_f64(m, h), m, h);
}
}  // namespace neon_copy
#define KERNEL_NS neon_copy
#define LOAD(p) vld1q_f32(p)
#define STORE(p, v) vst1q_f32(p, v)
#define MASK_BITS(m) neon_copy::mask_bits(m)
#define SPLAT(x) vdupq_n_f32(x)
// The intrinsic takes the addend first, hence the changed order: the result is a * b + c, rounded
// once.
#define FMA(a, b, c) vfmaq_f32(c, a, b)
#define SUB(a, b) vsubq_f32(a, b)
// True on equality, so a score that just reaches a bound counts; false when either side is NaN.
#define GE(a, b) vcgeq_f32(a, b)
#define NO_MASK vdupq_n_u32(0)
#define MASK_OR(a, b) vorrq_u32(a, b)
#define MASK_ANY(a) (vmaxvq_u32(a) != 0)
// Selects, not vminq/vmaxq, which differ on NaN and on zeros of either sign.
#define QUAD float32x4_t
#define QLOAD(p) vld1q_f32(p)
#define QSPLAT(x) vdupq_n_f32(x)
#define QSTORE(p, v) vst1q_f32(p, v)
// The value comes first and the running bound second: a NaN value, or a zero equal to the bound's
// zero, leaves the bound as it was.
#define LOWER(v, l) vbslq_f32(vcltq_f32(v, l), v, l)
#define UPPER(v, h) vbslq_f32(vcgtq_f32(v, h), v, h)
#include "search/fold_bounds.inc"
#undef QUAD
#undef QLOAD
#undef QSTORE
#undef QSPLAT
#undef LOWER
#undef UPPER
#include "search/fused_kernel.inc"

namespace neon_copy {
// Rounds once, as a lane of FMA does, so scalar and vector steps agree to the bit.
#define SCALAR_FMA(a, b, c) __builtin_fmaf(a, b, c)
#define TWO float64x2_t
// Reads exactly two floats, so it does not run past the end of a row; widening to double is exact.
#define TWO_WIDEN(p) vcvt_f64_f32(vld1_f32(p))
#define TWO_SPLAT(x) vdupq_n_f64(x)
#define TWO_ADD(a, b) vaddq_f64(a, b)
#define TWO_SUB(a, b) vsubq_f64(a, b)
#define TWO_MUL(a, b) vmulq_f64(a, b)
#define TWO_LANE(v, l) vgetq_lane_f64(v, l)
// Selects, not vmaxq/vminq, which differ on NaN and on zeros of either sign.
#define TWO_CLAMP(q, l, h) neon_copy::clamp_lanes(q, l, h)
#include "search/tree_leaf.inc"
#define TWO_LOAD(p) vld1q_f64(p)
#define TWO_STORE(p, v) vst1q_f64(p, v)
// As with LOWER, the order of the arguments matters: the bound goes second, and is kept when x is
// NaN.
#define TWO_MIN(x, l) vbslq_f64(vcltq_f64(x, l), x, l)
#define TWO_MAX(x, h) vbslq_f64(vcgtq_f64(x, h), x, h)
#define TWO_DIV(a, b) vdivq_f64(a, b)
#define TWO_ZERO(v) neon_copy::both_zero(v)
// The narrowing to single precision happens here, and just two floats are written.
#define TWO_STORE_FLOATS(p, v) vst1_f32(p, vcvt_f32_f64(v))
#include "search/packed_rows.inc"
// A shift by a negative count moves right, which drops the row bits and leaves the tag: with
// index_bits 20, the slot 5 << 20 | 7 becomes 5. An empty slot also shifts to 0 and would match
// tag 0, so the empty slots are removed from the matches before these go to the high half.
#define IDENTITY_GROUP_MASKS(group, tag, index_bits)                                             \
    const uint32x4_t want = vdupq_n_u32(tag);                                                    \
    const int32x4_t shift = vdupq_n_s32(-static_cast<int>(index_bits));                         \
    std::uint64_t empty = 0, same = 0;                                                           \
    for (int v = 0; v < 4; ++v) {                                                                \
        const uint32x4_t s = vld1q_u32((group) + 4 * v);                                         \
        empty |= std::uint64_t{neon_copy::mask_bits(vceqzq_u32(s))} << (4 * v);                  \
        same |= std::uint64_t{neon_copy::mask_bits(vceqq_u32(vshlq_u32(s, shift), want))} << (4 * v); \
    }                                                                                            \
    return empty | (same & ~empty) << 32;
// Adding +0.0 turns -0.0 into +0.0, so rows that differ only in the sign of a zero hash alike. The
// 32-bit additions wrap; each 64-bit lane then holds one pair, its first value in the low half and
// its second in the high half, and the two halves are multiplied to a full 64-bit product. The
// sums wrap modulo 2^64, so adding the two lanes at the end gives the same total as summing pair
// by pair.
#define IDENTITY_NH_STEPS(values, keys, steps)                                                    \
    uint64x2_t acc = vdupq_n_u64(0);                                                             \
    const float32x4_t zero = vdupq_n_f32(0.0f);                                                  \
    for (std::uint64_t s = 0; s < (steps); ++s) {                                                \
        const uint32x4_t v = vreinterpretq_u32_f32(vaddq_f32(vld1q_f32((values) + 4 * s), zero)); \
        const uint32x4_t k = vreinterpretq_u32_u64(vld1q_u64((keys) + 2 * s));                   \
        const uint64x2_t x = vreinterpretq_u64_u32(vaddq_u32(v, k));                             \
        acc = vaddq_u64(acc, vmull_u32(vmovn_u64(x), vshrn_n_u64(x, 32)));                       \
    }                                                                                            \
    return vgetq_lane_u64(acc, 0) + vgetq_lane_u64(acc, 1);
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
}  // namespace neon_copy

// The empty prescreen has least_d and most_d of 0, so covers(d) is false from one column up.
constinit const KernelVariant NEON_VARIANT{
    .name = "neon",
    .runs_here = &runs_everywhere,
    .group = neon_copy::W,
    .fused_scan = &neon_copy::scan,
    .prescreen = {},
    .trees = neon_copy::TREE_SEARCHES,
    .row_scan = &neon_copy::row_scan,
    .score = &neon_copy::single_score,
    .fold_bounds = &neon_copy::fold_bounds,
    .record_bounds = neon_copy::RECORD_BOUNDS,
    .packed = neon_copy::PACKED_ROWS,
    .identity = neon_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
