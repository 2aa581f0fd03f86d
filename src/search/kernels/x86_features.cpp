// What the x86-64 variants need: the instructions (cpuid) and the operating system's saving of
// the wider registers on a context switch (XCR0, read with xgetbv), without which the
// instructions fault even where cpuid lists them.

#include <cpuid.h>

#include <cstdint>

#include "search/kernels/variants.hpp"

namespace vantrel {

namespace {

struct X86Support {
    bool avx2 = false;
    bool avx512 = false;
    bool avx512_vnni = false;
};

std::uint64_t saved_state() {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

X86Support probe() {
    X86Support support;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return support;
    const bool fma = (c >> 12) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    if (!(osxsave && avx && fma)) return support;
    const std::uint64_t xcr0 = saved_state();
    const bool ymm_saved = (xcr0 & 0x6) == 0x6;      // SSE and AVX state
    const bool zmm_saved = (xcr0 & 0xe6) == 0xe6;    // and the opmask and upper ZMM state
    if (__get_cpuid_max(0, nullptr) < 7) return support;
    __cpuid_count(7, 0, a, b, c, d);
    support.avx2 = ymm_saved && ((b >> 5) & 1);
    support.avx512 = support.avx2 && zmm_saved && ((b >> 16) & 1);
    support.avx512_vnni = support.avx512 && ((c >> 11) & 1);
    return support;
}

const X86Support& support() {
    static const X86Support probed = probe();
    return probed;
}

}  // namespace

bool x86_runs_avx2() { return support().avx2; }
bool x86_runs_avx512() { return support().avx512; }
bool x86_runs_avx512_vnni() { return support().avx512_vnni; }

}  // namespace vantrel
