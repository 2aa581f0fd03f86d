// The AVX-512 variant with fused multiply-add, built with -mavx512f -mfma and run only where
// x86_runs_avx512() says so.

#include <immintrin.h>

#include "search/fused_scan.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

#define AVX512_COPY avx512_copy
#include "search/kernels/avx512.inc"
#undef AVX512_COPY

constinit const KernelVariant AVX512_VARIANT{
    .name = "avx512",
    .runs_here = &x86_runs_avx512,
    .group = avx512_copy::W,
    .fused_scan = &avx512_copy::scan,
    .prescreen = {},
    .trees = avx512_copy::TREE_SEARCHES,
    .row_scan = &avx512_copy::row_scan,
    .score = &avx512_copy::single_score,
    .fold_bounds = &avx512_copy::fold_bounds,
    .record_bounds = avx512_copy::RECORD_BOUNDS,
    .packed = avx512_copy::PACKED_ROWS,
    .identity = avx512_copy::IDENTITY_STEPS,
};

}  // namespace vantrel
