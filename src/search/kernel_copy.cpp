#include "search/kernel_copy.hpp"

#include "core/errors.hpp"
#include "search/kernels/copies.hpp"

namespace vantrel {

namespace {

// The build defines which copies it compiled (see CMakeLists.txt).
constexpr const KernelCopy* COPIES[] = {
    &PORTABLE_COPY,
#if defined(VANTREL_KERNELS_X86_64)
    &SSE2_COPY,
    &AVX2_COPY,
    &AVX512_COPY,
#elif defined(VANTREL_KERNELS_AARCH64)
    &NEON_COPY,
#endif
};

}  // namespace

bool runs_everywhere() { return true; }

std::span<const KernelCopy* const> kernel_copies() { return COPIES; }

const KernelCopy& resolve_kernel_copy(const KernelCopy* requested) {
    if (requested != nullptr) {
        if (!requested->runs_here()) raise_fault("the processor lacks the requested kernel copy");
        return *requested;
    }
    // The processor's support does not change while the program runs.
    static const KernelCopy* const widest = [] {
        const KernelCopy* best = COPIES[0];
        for (const KernelCopy* copy : COPIES)
            if (copy->runs_here()) best = copy;
        return best;
    }();
    return *widest;
}

}  // namespace vantrel
