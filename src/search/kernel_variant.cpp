/*
 * Holds the constant table of compiled kernel variants and resolves a request to one of them. A
 * variant asked for by pointer is checked against the processor and returned, or refused with a
 * fault; null gives the last table entry that the processor runs, found on the first such call and
 * kept.
 */
#include "search/kernel_variant.hpp"

#include "core/errors.hpp"
#include "search/kernels/variants.hpp"

namespace vantrel {

namespace {

// The build defines which variants it compiled (see CMakeLists.txt).
constexpr const KernelVariant* VARIANTS[] = {
    &PORTABLE_VARIANT,
#if defined(VANTREL_KERNELS_X86_64)
    &SSE2_VARIANT,
    &AVX2_VARIANT,
    &AVX512_VARIANT,
    &AVX512_VNNI_VARIANT,
#elif defined(VANTREL_KERNELS_AARCH64)
    &NEON_VARIANT,
#endif
};

}  // namespace

bool runs_everywhere() { return true; }

void raise_tree_too_deep() { raise_fault("k-d tree deeper than its search stack"); }

std::span<const KernelVariant* const> kernel_variants() { return VARIANTS; }

const KernelVariant& resolve_kernel_variant(const KernelVariant* requested) {
    if (requested != nullptr) {
        if (!requested->runs_here()) raise_fault("the processor lacks the requested kernel variant");
        return *requested;
    }
    // The processor's support does not change while the program runs.
    static const KernelVariant* const widest = [] {
        const KernelVariant* best = VARIANTS[0];
        // There is no early exit: a later entry that runs replaces an earlier one, so the table
        // must stay in rising order of width.
        for (const KernelVariant* variant : VARIANTS)
            if (variant->runs_here()) best = variant;
        return best;
    }();
    return *widest;
}

}  // namespace vantrel
