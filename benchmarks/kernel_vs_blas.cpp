// The fused kernel against cblas_sgemm on the same work: 128 queries against n rows of d
// columns (3 classes). Fused: a whole search (scores, comparisons, records). BLAS: the
// product alone, with no scan of its scores, in tiles of 128 x 2048 as a BLAS path would
// make it: a lower bound on what a BLAS path would cost. Both on the calling thread; run it
// with OPENBLAS_NUM_THREADS=1 to keep the library on one core as well. Prints one JSON line
// per d with GFLOP/s (2 d flops per score) of each.
//
// Usage: kernel_vs_blas N D...
//
// The module uses no BLAS; this benchmark alone links the system's OpenBLAS (on Debian,
// libopenblas-dev and pkg-config), for the comparison. Build it against the core of a
// system-library build (cmake -DVANTREL_SYSTEM_LIBS=ON -DVANTREL_BUILD_PYTHON=OFF, target
// vantrel_floor_search, in build/bench); without the library the build stops at cblas.h:
//   g++ -std=c++20 -O2 -Isrc benchmarks/kernel_vs_blas.cpp build/bench/libvantrel_floor_search.a \
//     build/bench/libvantrel_floor_core.a \
//     $(pkg-config --cflags --libs openblas) -ltbb -o build/bench/kernel_vs_blas

#include <cblas.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "search/search.hpp"
#include "timing.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kernel_vs_blas N D...\n");
        return 2;
    }
    const std::uint64_t n = std::strtoull(argv[1], nullptr, 10);
    constexpr std::uint64_t m = 128, tile = 2048;
    for (int a = 2; a < argc; ++a) {
        const std::uint64_t d = std::strtoull(argv[a], nullptr, 10);
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        std::vector<float> x(n * d), q(m * d), scores(m * tile);
        for (float& v : x) v = u(rng);
        for (float& v : q) v = u(rng);
        std::vector<std::uint32_t> classes(n);
        for (auto& c : classes) c = static_cast<std::uint32_t>(rng() % 3);
        const std::vector<float> half = vantrel::half_squared_norms(x, n, d);
        const vantrel::NearestSearch search(
            vantrel::SearchData{.n = n, .d = d, .points = x, .classes = classes, .half_norms = half},
            vantrel::SearchOptions{.path = vantrel::SearchPath::fused});
        const float* queries[m];
        for (std::uint64_t t = 0; t < m; ++t) queries[t] = q.data() + t * d;
        vantrel::NearestPair records[m];
        const double fused = bench::seconds_per_call([&] { search.find(queries, m, records); });
        const double blas = bench::seconds_per_call([&] {
            for (std::uint64_t b = 0; b < n; b += tile) {
                const int r = static_cast<int>(std::min(tile, n - b));
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), r,
                            static_cast<int>(d), 1.0f, q.data(), static_cast<int>(d),
                            x.data() + b * d, static_cast<int>(d), 0.0f, scores.data(), r);
            }
        });
        const double flops = 2.0 * static_cast<double>(d) * static_cast<double>(m * n);
        std::printf("{\"d\": %llu, \"fused_gflops\": %.1f, \"sgemm_only_gflops\": %.1f}\n",
                    static_cast<unsigned long long>(d), flops / fused / 1e9, flops / blas / 1e9);
    }
    return 0;
}
