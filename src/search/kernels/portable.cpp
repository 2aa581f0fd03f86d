// The portable variant: plain C++ for any target, the variant a build without one for its
// instruction set runs. "Vectors" of W floats that the compiler may map to registers of its
// own; fused_multiply_add rounds once, as the instruction does, so the values are the others'.

#include "core/fused_multiply_add.hpp"
#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

namespace portable_copy {
// Also the variant's group: blocks of queries are padded to a multiple of 4.
constexpr int W = 4;
constexpr int R = 4;
constexpr int QV = 2;
struct V {
    float lane[W];
};
using M = unsigned;  // lane l at bit l

// Copies float by float, so p needs no more than a float's alignment, but W floats must be
// readable there.
inline V load(const float* p) {
    V v;
    for (int l = 0; l < W; ++l) v.lane[l] = p[l];
    return v;
}
inline void store(float* p, V v) {
    for (int l = 0; l < W; ++l) p[l] = v.lane[l];
}
inline V splat(float x) {
    V v;
    for (int l = 0; l < W; ++l) v.lane[l] = x;
    return v;
}
// c is the function's own copy and doubles as the result; each lane is read before it is
// overwritten.
inline V fma(V a, V b, V c) {
    for (int l = 0; l < W; ++l) c.lane[l] = fused_multiply_add(a.lane[l], b.lane[l], c.lane[l]);
    return c;
}
inline V sub(V a, V b) {
    for (int l = 0; l < W; ++l) a.lane[l] = a.lane[l] - b.lane[l];
    return a;
}
// Written as a select with the bound second: a NaN in v compares false and leaves the bound, and
// so does a zero of the other sign. The order of operands must match the other variants' for equal
// results.
static inline V lower(V v, V l) {
    for (int k = 0; k < W; ++k) l.lane[k] = v.lane[k] < l.lane[k] ? v.lane[k] : l.lane[k];
    return l;
}
static inline V upper(V v, V h) {
    for (int k = 0; k < W; ++k) h.lane[k] = v.lane[k] > h.lane[k] ? v.lane[k] : h.lane[k];
    return h;
}
// Equality counts and NaN does not. For a = {1, 5, 3, 0} and b = {2, 5, 1, 4}, lanes 1 and 2 hold,
// giving 2 + 4 = 6.
inline M ge(V a, V b) {
    M m = 0;
    for (int l = 0; l < W; ++l) m |= static_cast<M>(a.lane[l] >= b.lane[l]) << l;
    return m;
}

// Two doubles, lane by lane, for the tree's bounds.
struct Two {
    double lane[2];
};
// Hands a's lane to op first, which matters for the subtraction, the division and the two selects
// built on it below.
template <class Op>
static inline Two lanes(Two a, Two b, Op op) {
    return Two{{op(a.lane[0], b.lane[0]), op(a.lane[1], b.lane[1])}};
}
static inline void store_two(double* p, Two v) {
    p[0] = v.lane[0];
    p[1] = v.lane[1];
}
// The cast is where a double result is rounded to single precision.
static inline void store_floats(float* p, Two v) {
    p[0] = static_cast<float>(v.lane[0]);
    p[1] = static_cast<float>(v.lane[1]);
}
static inline Two clamp_lanes(Two q, Two l, Two h) {
    Two x;
    for (int k = 0; k < 2; ++k) {
        // The lower bound is applied first, and a NaN in q gives l. With l = 1 and h = 3, q = 5
        // gives m = 5 and then 3, while q = 0 gives m = 1, which stays.
        const double m = q.lane[k] > l.lane[k] ? q.lane[k] : l.lane[k];
        x.lane[k] = m < h.lane[k] ? m : h.lane[k];
    }
    return x;
}
}  // namespace portable_copy
// The namespace differs in each variant, so functions of the same name, such as scan, stay
// separate at link time although each variant is built with its own flags.
#define KERNEL_NS portable_copy
#define LOAD(p) portable_copy::load(p)
#define STORE(p, v) portable_copy::store(p, v)
// M already has lane l at bit l, so there is nothing to gather.
#define MASK_BITS(m) (m)
#define SPLAT(x) portable_copy::splat(x)
#define FMA(a, b, c) portable_copy::fma(a, b, c)
#define SUB(a, b) portable_copy::sub(a, b)
#define GE(a, b) portable_copy::ge(a, b)
#define NO_MASK 0u
#define MASK_OR(a, b) ((a) | (b))
#define MASK_ANY(a) ((a) != 0)
#define QUAD portable_copy::V
#define QLOAD(p) portable_copy::load(p)
#define QSPLAT(x) portable_copy::splat(x)
#define QSTORE(p, v) portable_copy::store(p, v)
#define LOWER(v, l) portable_copy::lower(v, l)
#define UPPER(v, h) portable_copy::upper(v, h)
#include "search/fold_bounds.inc"
#undef QUAD
#undef QLOAD
#undef QSTORE
#undef QSPLAT
#undef LOWER
#undef UPPER
#include "search/fused_kernel.inc"

namespace portable_copy {
// The same function that fma applies to each lane, so scalar and vector steps round alike.
#define SCALAR_FMA(a, b, c) fused_multiply_add(a, b, c)
#define TWO portable_copy::Two
// p is expanded twice, so an argument must have no side effects; the same goes for TWO_LOAD.
#define TWO_WIDEN(p) portable_copy::Two{{static_cast<double>((p)[0]), static_cast<double>((p)[1])}}
#define TWO_SPLAT(x) portable_copy::Two{{x, x}}
#define TWO_ADD(a, b) portable_copy::lanes(a, b, [](double u, double v) { return u + v; })
#define TWO_SUB(a, b) portable_copy::lanes(a, b, [](double u, double v) { return u - v; })
#define TWO_MUL(a, b) portable_copy::lanes(a, b, [](double u, double v) { return u * v; })
#define TWO_LANE(v, l) (v).lane[l]
#define TWO_CLAMP(q, l, h) portable_copy::clamp_lanes(q, l, h)
#include "search/tree_leaf.inc"
#define TWO_LOAD(p) portable_copy::Two{{(p)[0], (p)[1]}}
#define TWO_STORE(p, v) portable_copy::store_two(p, v)
// u is the value and v the running bound, which is kept when the comparison is false, as it is for
// NaN.
#define TWO_MIN(x, l) portable_copy::lanes(x, l, [](double u, double v) { return u < v ? u : v; })
#define TWO_MAX(x, h) portable_copy::lanes(x, h, [](double u, double v) { return u > v ? u : v; })
#define TWO_DIV(a, b) portable_copy::lanes(a, b, [](double u, double v) { return u / v; })
// Holds for zeros of either sign and fails if a lane is NaN.
#define TWO_ZERO(v) ((v).lane[0] == 0.0 && (v).lane[1] == 0.0)
#define TWO_STORE_FLOATS(p, v) portable_copy::store_floats(p, v)
#include "search/packed_rows.inc"
// The test for a nonzero slot keeps an empty one from matching tag 0, so the two masks never share
// a slot. With index_bits 28, slot 0x30000005 has tag 3 and low bits 5, which is row 4.
#define IDENTITY_GROUP_MASKS(group, tag, index_bits)                                             \
    std::uint64_t empty = 0, same = 0;                                                           \
    for (unsigned k = 0; k < 16; ++k) {                                                          \
        empty |= std::uint64_t{(group)[k] == 0} << k;                                            \
        same |= std::uint64_t{(group)[k] != 0 && ((group)[k] >> (index_bits)) == (tag)} << k;    \
    }                                                                                            \
    return empty | same << 32;
// A step is four values, hence two pair-words and two keys. The low half of a key is added to the
// first value's bits and the high half to the second's, each sum wrapping at 32 bits before the
// 64-bit product: the bits of 1.0f, 0x3F800000, plus 0xC0800001 give 1. The total wraps modulo
// 2^64. Both the wrapping and the pairing must stay as they are for the hash to equal the vector
// variants'.
#define IDENTITY_NH_STEPS(values, keys, steps)                                                    \
    std::uint64_t sum = 0;                                                                       \
    for (std::uint64_t w = 0; w < 2 * (steps); ++w) {                                            \
        /* +0.0 added: both zeros alike */                                                       \
        const float a = (values)[2 * w] + 0.0f, b = (values)[2 * w + 1] + 0.0f;                  \
        const std::uint32_t ka = static_cast<std::uint32_t>((keys)[w]);                          \
        const std::uint32_t kb = static_cast<std::uint32_t>((keys)[w] >> 32);                    \
        sum += std::uint64_t{std::bit_cast<std::uint32_t>(a) + ka} * (std::bit_cast<std::uint32_t>(b) + kb); \
    }                                                                                            \
    return sum;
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
}  // namespace portable_copy

// Its runs_here is true on every processor, so as the first table entry it is a valid starting
// choice for resolve_kernel_variant.
constinit const KernelVariant PORTABLE_VARIANT{
    .name = "portable",
    .runs_here = &runs_everywhere,
    .group = portable_copy::W,
    .fused_scan = &portable_copy::scan,
    .prescreen = {},
    .trees = portable_copy::TREE_SEARCHES,
    .row_scan = &portable_copy::row_scan,
    .score = &portable_copy::single_score,
    .fold_bounds = &portable_copy::fold_bounds,
    .record_bounds = portable_copy::RECORD_BOUNDS,
    .packed = portable_copy::PACKED_ROWS,
    .identity = portable_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
