// The portable variant: plain C++ for any target, the variant a build without one for its
// instruction set runs. "Vectors" of W floats that the compiler may map to registers of its
// own; fused_multiply_add rounds once, as the instruction does, so the values are the others'.

#include "core/fused_multiply_add.hpp"
#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

namespace portable_copy {
constexpr int W = 4;
constexpr int R = 4;
constexpr int QV = 2;
struct V {
    float lane[W];
};
using M = unsigned;  // lane l at bit l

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
inline V fma(V a, V b, V c) {
    for (int l = 0; l < W; ++l) c.lane[l] = fused_multiply_add(a.lane[l], b.lane[l], c.lane[l]);
    return c;
}
inline V sub(V a, V b) {
    for (int l = 0; l < W; ++l) a.lane[l] = a.lane[l] - b.lane[l];
    return a;
}
inline M ge(V a, V b) {
    M m = 0;
    for (int l = 0; l < W; ++l) m |= static_cast<M>(a.lane[l] >= b.lane[l]) << l;
    return m;
}
}  // namespace portable_copy
#define KERNEL_NS portable_copy
#define LOAD(p) portable_copy::load(p)
#define STORE(p, v) portable_copy::store(p, v)
#define MASK_BITS(m) (m)
#define SPLAT(x) portable_copy::splat(x)
#define FMA(a, b, c) portable_copy::fma(a, b, c)
#define SUB(a, b) portable_copy::sub(a, b)
#define GE(a, b) portable_copy::ge(a, b)
#define NO_MASK 0u
#define MASK_OR(a, b) ((a) | (b))
#define MASK_ANY(a) ((a) != 0)
#include "search/fused_kernel.inc"

namespace portable_copy {
#define SCALAR_FMA(a, b, c) fused_multiply_add(a, b, c)
#include "search/tree_leaf.inc"
#undef SCALAR_FMA
}  // namespace portable_copy

constinit const KernelVariant PORTABLE_VARIANT{
    .name = "portable",
    .runs_here = &runs_everywhere,
    .group = portable_copy::W,
    .fused_scan = &portable_copy::scan,
    .leaf_scan = &portable_copy::leaf_scan,
    .leaf_scores = &portable_copy::leaf_scores,
};

}  // namespace vantrel
