#pragma once
// The fused kernel: one block of queries against one class's rows, scores made in registers
// (queries across the SIMD lanes, a few rows at a time) and compared there against each
// query's bound; only the rare rows that reach a bound leave the registers. Copies for the
// baseline x86-64 instruction set, AVX2 with FMA and AVX-512 are chosen at run time. Each
// lane runs row_score's chain of fused multiply-adds (the baseline through the C library's
// fmaf, which is slow but rounds alike), so every copy gives row_score's values bit for bit.

#include <cstdint>

#include "search/search.hpp"

namespace vantrel {

// One block of queries, laid out for the kernel, and each query's running state.
struct FusedBlock {
    const float* queries;   // d x width: value k of query t at [k * width + t]; pad lanes 0
    std::uint64_t width;    // lanes, a multiple of fused_group(copy)
    float* bounds;          // width: a row is looked at when its score is >= the bound; NaN
                            // on pad lanes. Raised to each new nearest row's score.
    ClassNearest* nearest;  // width: the class's nearest row to each query so far
};

// Which copy runs: `requested` when the processor has it (a fault when it does not), else
// the widest it has.
SimdCopy resolve_simd(SimdCopy requested);

// Queries per register group of a copy: FusedBlock::width is a multiple of it.
std::uint64_t fused_group(SimdCopy copy);

// Offers every row rows[0 .. count) (n x d row-major data, half norms h) whose score reaches
// a query's bound to that query's ClassNearest, in row order.
void fused_scan(SimdCopy copy, const float* data, std::uint64_t d, const float* h,
                const std::uint32_t* rows, std::uint64_t count, const FusedBlock& block);

}  // namespace vantrel
