#pragma once
// The fused kernel: one block of queries against one class's rows, scores made in registers
// (queries across the SIMD lanes, a few rows at a time) and compared there against each
// query's bound; only the rare rows that reach a bound leave the registers. Its body,
// fused_kernel.inc, is compiled once per kernel variant (see kernel_variant.hpp). Each lane runs
// row_score's chain of fused multiply-adds (variants without the instruction through
// fused_multiply_add's emulation, which is slower but rounds alike), so every variant gives
// row_score's values bit for bit.

#include <cstdint>

#include "search/kernel_variant.hpp"
#include "search/rounded_values.hpp"
#include "search/search.hpp"

namespace vantrel {

// One block of queries, laid out for the kernel, and each query's running state.
struct FusedBlock {
    const float* queries;   // d x width: value k of query t at [k * width + t]; pad lanes 0
    std::uint64_t width;    // lanes, a multiple of the variant's group
    float* bounds;          // width: a row is looked at when its score is >= the bound; NaN
                            // on pad lanes. Raised to each new nearest row's score.
    ClassNearest* nearest;  // width: the class's nearest row to each query so far
    // For a variant whose prescreen covers d (else none): the queries rounded to bytes, and
    // the scanned rows' bytes from the call's first row on.
    const RoundedQueries* rounded_queries = nullptr;
    RoundedRowsView rounded_rows{};
};

// Row values per chunk of the scan (64 KiB): a chunk stays in the core's cache while every
// query group of the block goes over it.
inline constexpr std::uint64_t TILE_VALUES = 16384;

// The variant's fused scan (KernelVariant::fused_scan), for a block of whole groups.
void fused_scan(const KernelVariant& variant, const float* data, std::uint64_t d, const float* h,
                const std::uint32_t* rows, std::uint64_t count, const FusedBlock& block,
                RowLayout layout = RowLayout::indexed);

}  // namespace vantrel
