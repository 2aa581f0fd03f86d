#pragma once
// The kernel copies that the build compiles, each defined in a file of its own below this
// folder, and what the x86-64 copies ask of the processor.

#include "search/kernel_copy.hpp"

namespace vantrel {

extern const KernelCopy PORTABLE_COPY;  // portable.cpp: plain C++, every target
extern const KernelCopy SSE2_COPY;      // sse2.cpp: the x86-64 baseline
extern const KernelCopy AVX2_COPY;      // avx2.cpp: AVX2 with FMA
extern const KernelCopy AVX512_COPY;    // avx512.cpp: AVX-512F with FMA
extern const KernelCopy NEON_COPY;      // neon.cpp: aarch64 Advanced SIMD

// x86_features.cpp: the processor has the instructions and the operating system saves
// their registers.
bool x86_runs_avx2();
bool x86_runs_avx512();

}  // namespace vantrel
