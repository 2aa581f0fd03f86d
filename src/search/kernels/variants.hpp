#pragma once
// The kernel variants that the build compiles, each defined in a file of its own below this
// folder, and what the x86-64 variants ask of the processor.

#include "search/kernel_variant.hpp"

namespace vantrel {

extern const KernelVariant PORTABLE_VARIANT;  // portable.cpp: plain C++, every target
extern const KernelVariant SSE2_VARIANT;      // sse2.cpp: the x86-64 baseline
extern const KernelVariant AVX2_VARIANT;      // avx2.cpp: AVX2 with FMA
extern const KernelVariant AVX512_VARIANT;    // avx512.cpp: AVX-512F with FMA
extern const KernelVariant AVX512_VNNI_VARIANT;  // avx512_vnni.cpp: and VNNI's byte products
extern const KernelVariant NEON_VARIANT;      // neon.cpp: aarch64 Advanced SIMD

// x86_features.cpp: the processor has the instructions and the operating system saves
// their registers.
bool x86_runs_avx2();
bool x86_runs_avx512();
bool x86_runs_avx512_vnni();

}  // namespace vantrel
