// What the emulated fused multiply-add costs. First the three ways of one chain of D
// single-precision multiply-adds (row_score's dot product) over many rows, side by side: the
// C library's fmaf (glibc's picks the instruction at run time where the processor has it),
// emulated_fmaf, and the instruction itself (x86-64 with FMA only). Then each kernel variant
// this processor runs on one fused search, 128 queries against N rows of D columns, on the
// calling thread. Prints one JSON line per measurement: nanoseconds per multiply-add for the
// chains, GFLOP/s (2 D flops per score) for the copies.
//
// Usage: fused_multiply_add N D
//
// Built against the core of a build without oneTBB (in build/bench-own, say: cmake
// -DVANTREL_BUILD_PYTHON=OFF -DVANTREL_THREADS=own, target vantrel_floor_search), as one command:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc benchmarks/fused_multiply_add.cpp
//     build/bench-own/libvantrel_floor_search.a build/bench-own/libvantrel_floor_core.a
//     -o build/bench-own/fused_multiply_add

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/fused_multiply_add.hpp"
#include "search/kernel_variant.hpp"
#include "search/search.hpp"
#include "timing.hpp"

namespace {

// The C library's, called through a pointer so that the compiler cannot put in anything else.
float (*volatile library_fmaf)(float, float, float) = &::fmaf;

#if defined(__x86_64__)
[[gnu::target("fma")]] float instruction_chains(const float* q, const float* x, std::uint64_t n,
                                                 std::uint64_t d) {
    float total = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        float s = 0.0f;
        for (std::uint64_t k = 0; k < d; ++k) s = __builtin_fmaf(q[k], x[i * d + k], s);
        total += s;
    }
    return total;
}
#endif

template <class Fma>
float chains(const float* q, const float* x, std::uint64_t n, std::uint64_t d, Fma fma) {
    float total = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        float s = 0.0f;
        for (std::uint64_t k = 0; k < d; ++k) s = fma(q[k], x[i * d + k], s);
        total += s;
    }
    return total;
}

volatile float sink;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fused_multiply_add N D\n");
        return 2;
    }
    const std::uint64_t n = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t d = std::strtoull(argv[2], nullptr, 10);
    constexpr std::uint64_t m = 128;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(n * d), q(m * d);
    for (float& v : x) v = u(rng);
    for (float& v : q) v = u(rng);

    const double per_chain = static_cast<double>(n * d) / 1e9;
    auto report_chain = [&](const char* way, double seconds) {
        std::printf("{\"chain\": \"%s\", \"d\": %llu, \"ns_per_fma\": %.3f}\n", way,
                    static_cast<unsigned long long>(d), seconds / per_chain);
    };
    report_chain("c_library_fmaf", bench::seconds_per_call([&] {
        sink = chains(q.data(), x.data(), n, d, [](float a, float b, float c) { return library_fmaf(a, b, c); });
    }));
    report_chain("emulated_fmaf", bench::seconds_per_call([&] {
        sink = chains(q.data(), x.data(), n, d, [](float a, float b, float c) { return vantrel::emulated_fmaf(a, b, c); });
    }));
#if defined(__x86_64__)
    if (__builtin_cpu_supports("fma"))
        report_chain("instruction", bench::seconds_per_call([&] { sink = instruction_chains(q.data(), x.data(), n, d); }));
#endif

    std::vector<std::uint32_t> classes(n);
    for (auto& c : classes) c = static_cast<std::uint32_t>(rng() % 3);
    const std::vector<float> half = vantrel::half_squared_norms(x, n, d);
    const float* queries[m];
    for (std::uint64_t t = 0; t < m; ++t) queries[t] = q.data() + t * d;
    vantrel::NearestPair records[m];
    const double flops = 2.0 * static_cast<double>(d) * static_cast<double>(m * n);
    for (const vantrel::KernelVariant* copy : vantrel::kernel_variants()) {
        if (!copy->runs_here()) continue;
        const vantrel::NearestSearch search(
            vantrel::SearchData{.n = n, .d = d, .points = x, .classes = classes, .half_norms = half},
            vantrel::SearchOptions{.path = vantrel::SearchPath::fused, .simd = copy});
        const double seconds = bench::seconds_per_call([&] { search.find(queries, m, records); });
        std::printf("{\"copy\": \"%s\", \"d\": %llu, \"gflops\": %.2f}\n", copy->name,
                    static_cast<unsigned long long>(d), flops / seconds / 1e9);
    }
    return 0;
}
