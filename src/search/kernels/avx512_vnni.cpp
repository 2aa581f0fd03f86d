// The AVX-512 variant with VNNI, built with -mavx512f -mfma -mavx512vnni and run only where
// x86_runs_avx512_vnni() says so: the AVX-512 variant, its fused scan over many columns
// prescreened by integer scores (avx512_prescreen.inc).

#include <immintrin.h>

#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

#define AVX512_COPY avx512_vnni_copy
#include "search/kernels/avx512.inc"
// GCC 12 takes the undefined first operand of some AVX-512 intrinsics for an uninitialised
// value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "search/kernels/avx512_prescreen.inc"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef AVX512_COPY

constinit const KernelVariant AVX512_VNNI_VARIANT{
    .name = "avx512_vnni",
    .runs_here = &x86_runs_avx512_vnni,
    .group = avx512_vnni_copy::W,
    .fused_scan = &avx512_vnni_copy::prescreened_scan,
    .prescreen = {.least_d = 32,
                   .most_d = avx512_vnni_copy::PRESCREEN_MOST_D,
                   .round_rows = &avx512_vnni_copy::round_rows,
                   .round_queries = &avx512_vnni_copy::round_queries},
    .trees = avx512_vnni_copy::TREE_SEARCHES,
    .row_scan = &avx512_vnni_copy::row_scan,
    .score = &avx512_vnni_copy::single_score,
    .fold_bounds = &avx512_vnni_copy::fold_bounds,
    .record_bounds = avx512_vnni_copy::RECORD_BOUNDS,
    .packed = avx512_vnni_copy::PACKED_ROWS,
    .identity = avx512_vnni_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
