#include "sampling/bounding_box.hpp"

#include <algorithm>
#include <limits>

#include "core/checked.hpp"
#include "core/dimension.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

// Values per chunk of rows at least, so that a chunk's own bounds cost little beside it.
constexpr std::uint64_t CHUNK_VALUES = std::uint64_t{1} << 16;
// Chunks at most: each holds 2 d bounds until they are merged, at most BOUND_VALUES in all.
constexpr std::uint64_t MAX_CHUNKS = 64;
constexpr std::uint64_t BOUND_VALUES = std::uint64_t{1} << 16;

// Folds rows [begin, end) into lo and hi (d values each). Strict tests: a NaN sets neither
// bound, and of equal values (+0.0 and -0.0) the first stays. For a column count known when
// compiling the bounds stay in registers.
template <int D>
void fold_rows_of(const float* data, std::uint64_t begin, std::uint64_t end,
                  float* __restrict lo, float* __restrict hi) {
    float l[D], h[D];
    std::copy_n(lo, D, l);
    std::copy_n(hi, D, h);
    for (std::uint64_t i = begin; i < end; ++i) {
        const float* row = data + i * D;
#pragma GCC unroll 8
        for (int j = 0; j < D; ++j) {
            l[j] = row[j] < l[j] ? row[j] : l[j];
            h[j] = row[j] > h[j] ? row[j] : h[j];
        }
    }
    std::copy_n(l, D, lo);
    std::copy_n(h, D, hi);
}

// Four and eight columns, and more than eight, are whole vectors of the kernel copy.
void fold_chunk(const KernelVariant& kernels, const float* data, std::uint64_t d,
                std::uint64_t begin, std::uint64_t end, float* lo, float* hi) {
    if (d > 8 || d % 4 == 0) return kernels.fold_bounds(data, d, begin, end, lo, hi);
    with_dimension<8>(d, [&]<int D>() { fold_rows_of<D>(data, begin, end, lo, hi); });
}

}  // namespace

BoundingBox bounding_box(std::uint64_t d, std::span<const float> data, bool parallel) {
    if (d == 0) raise_fault("bounding box with zero columns");
    if (data.size() % d != 0) raise_fault("bounding box of a partial row");
    const std::uint64_t n = data.size() / d;
    const std::uint64_t chunks = std::clamp<std::uint64_t>(
        data.size() / CHUNK_VALUES, 1,
        std::max<std::uint64_t>(1, std::min({MAX_CHUNKS, n, BOUND_VALUES / d})));
    // chunks x d lower bounds, then chunks x d upper bounds.
    std::vector<float> bounds = make_buffer<float>(checked_mul(checked_mul(chunks, d), 2));
    float* lo = bounds.data();
    float* hi = bounds.data() + chunks * d;
    std::fill(lo, hi, std::numeric_limits<float>::infinity());
    std::fill(hi, hi + chunks * d, -std::numeric_limits<float>::infinity());
    const KernelVariant& kernels = resolve_kernel_variant(nullptr);
    for_each_range(chunks, parallel && chunks > 1, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t c = first; c < last; ++c)
            fold_chunk(kernels, data.data(), d, n * c / chunks, n * (c + 1) / chunks, lo + c * d, hi + c * d);
    });
    // Merged in row order, each chunk folded like a row: the same bounds as one pass.
    BoundingBox box{.mins = {lo, lo + d}, .maxs = {hi, hi + d}};
    for (std::uint64_t c = 1; c < chunks; ++c)
        fold_box(box, BoundingBox{.mins = {lo + c * d, lo + (c + 1) * d},
                                  .maxs = {hi + c * d, hi + (c + 1) * d}});
    return box;
}

void fold_box(BoundingBox& into, const BoundingBox& later) {
    const std::uint64_t d = into.mins.size();
    check_length(into.maxs.size(), d, "box maxima");
    check_length(later.mins.size(), d, "later box minima");
    check_length(later.maxs.size(), d, "later box maxima");
    for (std::uint64_t j = 0; j < d; ++j) {
        into.mins[j] = later.mins[j] < into.mins[j] ? later.mins[j] : into.mins[j];
        into.maxs[j] = later.maxs[j] > into.maxs[j] ? later.maxs[j] : into.maxs[j];
    }
}

}  // namespace vantrel
