// Times one dense engine run and how much cblas_sgemm time it holds. Linked statically
// against the core, this executable defines cblas_sgemm itself: the core's calls land here,
// are timed, and go on to the BLAS library's own function. The core is not changed.
//
// Usage: engine_split INPUT REPEATS
// INPUT (native byte order): u64 n, d, n_points, max_iter, seed, parallel (0/1); f32
// tolerance; n x d f32 normalised data, row-major; n u64 class indices.
// Prints one line of JSON with the best run's figures.

#include <cblas.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <vector>

#include "lib/dense.hpp"
#include "lib/projection.hpp"
#include "lib/random_source.hpp"
#include "lib/search.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using SgemmFn = void (*)(CBLAS_ORDER, CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, blasint, blasint, blasint,
                         float, const float*, blasint, const float*, blasint, float, float*,
                         blasint);

// The engine calls cblas_sgemm from several pool threads at once: the time is summed over
// the calls, so with parallel tasks it is thread time and may exceed the run's wall time.
std::atomic<std::uint64_t> gemm_nanoseconds{0};
std::atomic<std::uint64_t> gemm_calls{0};

template <class T>
void read_into(std::ifstream& in, T* out, std::size_t count) {
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) {
        std::fprintf(stderr, "engine_split: input file too short\n");
        std::exit(2);
    }
}

}  // namespace

extern "C" void cblas_sgemm(const CBLAS_ORDER order, const CBLAS_TRANSPOSE ta,
                            const CBLAS_TRANSPOSE tb, const blasint m, const blasint n,
                            const blasint k, const float alpha, const float* a, const blasint lda,
                            const float* b, const blasint ldb, const float beta, float* c,
                            const blasint ldc) {
    static const SgemmFn real = reinterpret_cast<SgemmFn>(dlsym(RTLD_NEXT, "cblas_sgemm"));
    if (!real) {
        std::fprintf(stderr, "engine_split: cannot find the BLAS cblas_sgemm\n");
        std::exit(2);
    }
    const auto start = Clock::now();
    real(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    gemm_nanoseconds += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    ++gemm_calls;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: engine_split INPUT REPEATS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::uint64_t header[6];
    read_into(in, header, 6);
    const auto [n, d, n_points, max_iter, seed, parallel] =
        std::tuple{header[0], header[1], header[2], header[3], header[4], header[5] != 0};
    float tolerance = 0.0f;
    read_into(in, &tolerance, 1);
    std::vector<float> data(n * d);
    std::vector<std::uint64_t> classes(n);
    read_into(in, data.data(), data.size());
    read_into(in, classes.data(), classes.size());

    // The dense driver's preparation, outside the timed engine run.
    const std::vector<float> half = vantrel::half_squared_norms(data, n, d);
    const vantrel::BoundingBox box = vantrel::bounding_box(d, data);
    vantrel::RandomSource source = vantrel::seeded_source(seed);
    const std::vector<float> starts =
        vantrel::uniform_in_box(source, n_points, d, box.mins.data(), box.maxs.data());

    const int repeats = std::atoi(argv[2]);
    double best_total = 0.0, best_gemm = 0.0;
    std::uint64_t calls = 0, iterations = 0, converged = 0;
    for (int r = 0; r < repeats; ++r) {
        gemm_nanoseconds = 0;
        gemm_calls = 0;
        const auto start = Clock::now();
        // Tracking only adds one write per converged point; it yields the iteration count.
        const vantrel::ProjectionResult result = vantrel::project_to_boundary(
            starts, n, d, data, half, classes, max_iter, tolerance, parallel, true);
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        if (r == 0 || total < best_total) {
            best_total = total;
            best_gemm = static_cast<double>(gemm_nanoseconds.load()) * 1e-9;
            calls = gemm_calls;
            iterations = 0;
            converged = 0;
            for (std::uint64_t k = 0; k < n_points; ++k) {
                if (result.convergence_iteration[k] > iterations)
                    iterations = result.convergence_iteration[k];
                converged += result.converged[k];
            }
        }
    }
    std::printf(
        "{\"total\": %.6f, \"gemm\": %.6f, \"gemm_calls\": %llu, \"iterations\": %llu, "
        "\"converged\": %llu}\n",
        best_total, best_gemm, static_cast<unsigned long long>(calls),
        static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(converged));
    return 0;
}
