/*
 * Hands a query block's scan to the given variant's kernel, after checking its width.
 */
#include "search/fused_scan.hpp"

#include "core/errors.hpp"

namespace vantrel {

void fused_scan(const KernelVariant& variant, const float* data, std::uint64_t d, const float* h,
                const std::uint32_t* rows, std::uint64_t count, const FusedBlock& block,
                RowLayout layout) {
    // With a group of 8, width 16 passes; width 12 leaves 4 and faults before any scanning.
    if (block.width % variant.group != 0) raise_fault("fused block of a partial group");
    variant.fused_scan(data, d, h, rows, count, layout, block);
}

}  // namespace vantrel
