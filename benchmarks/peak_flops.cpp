// The machine's single-precision peak on one core: independent multiply-add chains, enough
// of them to hide the latency, in the widest vectors the processor has, as fused
// multiply-adds (one rounding, two flops) and as separate multiplies and adds. Prints one
// line of JSON with GFLOP/s per core for each.
//
// Build: g++ -O2 peak_flops.cpp -o peak_flops (no -march: the copies carry their targets).

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Chains per loop: enough to cover the multiply-add's latency on two ports, and few enough
// that the chains and the two constants stay in registers (AVX-512 has 32 vector registers,
// AVX2 16: there 16 chains would leave some on the stack, whose loads and stores then cap the
// rate well below the peak).
constexpr int CHAINS_512 = 16;
constexpr int CHAINS_256 = 12;
constexpr long STEPS = 20'000'000;

template <class Body>
double best_rate(Body body, double flops_per_step) {
    double best = 0.0;
    for (int r = 0; r < 5; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const float sink = body();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (sink == 12345.0f) std::printf(" ");
        best = std::max(best, flops_per_step * STEPS / seconds / 1e9);
    }
    return best;
}

[[gnu::target("avx512f,fma")]] float fma512() {
    constexpr int CHAINS = CHAINS_512;
    __m512 acc[CHAINS];
    for (auto& a : acc) a = _mm512_set1_ps(0.0f);
    const __m512 x = _mm512_set1_ps(0.999f), y = _mm512_set1_ps(1e-3f);
    for (long s = 0; s < STEPS; ++s) {
#pragma GCC unroll 16
        for (int c = 0; c < CHAINS; ++c) acc[c] = _mm512_fmadd_ps(acc[c], x, y);
    }
    __m512 sum = acc[0];
    for (int c = 1; c < CHAINS; ++c) sum = _mm512_add_ps(sum, acc[c]);
    return _mm512_reduce_add_ps(sum);
}

[[gnu::target("avx512f")]] float muladd512() {
    constexpr int CHAINS = CHAINS_512;
    __m512 acc[CHAINS];
    for (auto& a : acc) a = _mm512_set1_ps(0.0f);
    const __m512 x = _mm512_set1_ps(0.999f), y = _mm512_set1_ps(1e-3f);
    for (long s = 0; s < STEPS; ++s) {
#pragma GCC unroll 16
        for (int c = 0; c < CHAINS; ++c) acc[c] = _mm512_add_ps(_mm512_mul_ps(acc[c], x), y);
    }
    __m512 sum = acc[0];
    for (int c = 1; c < CHAINS; ++c) sum = _mm512_add_ps(sum, acc[c]);
    return _mm512_reduce_add_ps(sum);
}

[[gnu::target("avx2,fma")]] float fma256() {
    constexpr int CHAINS = CHAINS_256;
    __m256 acc[CHAINS];
    for (auto& a : acc) a = _mm256_set1_ps(0.0f);
    const __m256 x = _mm256_set1_ps(0.999f), y = _mm256_set1_ps(1e-3f);
    for (long s = 0; s < STEPS; ++s) {
#pragma GCC unroll 12
        for (int c = 0; c < CHAINS; ++c) acc[c] = _mm256_fmadd_ps(acc[c], x, y);
    }
    float out[8];
    __m256 sum = acc[0];
    for (int c = 1; c < CHAINS; ++c) sum = _mm256_add_ps(sum, acc[c]);
    _mm256_storeu_ps(out, sum);
    return out[0];
}

}  // namespace

int main() {
    __builtin_cpu_init();
    const double w512 = 16.0, w256 = 8.0;
    double fma = 0.0, muladd = 0.0;
    const char* isa = "none";
    if (__builtin_cpu_supports("avx512f")) {
        isa = "avx512";
        fma = best_rate(fma512, CHAINS_512 * w512 * 2);
        muladd = best_rate(muladd512, CHAINS_512 * w512 * 2);
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        isa = "avx2";
        fma = best_rate(fma256, CHAINS_256 * w256 * 2);
    }
    const double fma256_rate =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? best_rate(fma256, CHAINS_256 * w256 * 2) : 0.0;
    std::printf("{\"isa\": \"%s\", \"fma_gflops\": %.1f, \"mul_add_gflops\": %.1f, \"avx2_fma_gflops\": %.1f}\n",
                isa, fma, muladd, fma256_rate);
    return 0;
}
