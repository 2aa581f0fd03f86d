// Times the dense engine alone and counts its work. Linked statically against the core, it
// runs what sample_dense runs (half norms, box, seeded uniform starts, one engine run, the
// search built once) and reports the engine run's median time over the repeats, the point
// searches it made (a point is searched in every iteration up to the one it converged in)
// and the scores an exhaustive search would compute for them (searches x n), from which the
// benchmarks derive scores per second.
//
// Usage: engine_split INPUT REPEATS [fused|tree]   (the last forces a search path)
// INPUT (native byte order): u64 n, d, n_points, max_iter, seed, parallel (0/1); f32
// tolerance; n x d f32 normalised data, row-major; n u32 class indices.
// Prints one line of JSON.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/random_source.hpp"
#include "projection/projection.hpp"
#include "sampling/bounding_box.hpp"
#include "search/search.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
void read_into(std::ifstream& in, T* out, std::size_t count) {
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) {
        std::fprintf(stderr, "engine_split: input file too short\n");
        std::exit(2);
    }
}

const char* path_name(vantrel::SearchPath path) {
    switch (path) {
        case vantrel::SearchPath::fused:
            return "fused";
        case vantrel::SearchPath::tree:
            return "tree";
        case vantrel::SearchPath::automatic:
            break;
    }
    return "automatic";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: engine_split INPUT REPEATS [fused|tree]\n");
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
    std::vector<std::uint32_t> classes(n);
    read_into(in, data.data(), data.size());
    read_into(in, classes.data(), classes.size());

    // The dense driver's preparation, outside the timed engine run.
    const std::vector<float> half = vantrel::half_squared_norms(data, n, d);
    const vantrel::BoundingBox box = vantrel::bounding_box(d, data);
    vantrel::RandomSource source = vantrel::seeded_source(seed);
    const std::vector<float> starts =
        vantrel::uniform_in_box(source, n_points, d, box.mins.data(), box.maxs.data());

    const auto built = Clock::now();
    const vantrel::NearestSearch search(
        vantrel::SearchData{.n = n, .d = d, .points = data, .classes = classes, .half_norms = half},
        vantrel::SearchOptions{.path = argc == 4 ? (std::string(argv[3]) == "tree"
                                                          ? vantrel::SearchPath::tree
                                                          : vantrel::SearchPath::fused)
                                                   : vantrel::SearchPath::automatic,
                               .parallel = parallel});
    const double build = std::chrono::duration<double>(Clock::now() - built).count();

    const int repeats = std::max(1, std::atoi(argv[2]));
    std::vector<double> times;
    std::uint64_t searches = 0, iterations = 0, converged = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        const vantrel::ProjectionResult result = vantrel::project_to_boundary(
            starts, search,
            vantrel::EngineOptions{.max_iter = max_iter, .scaled_tol = tolerance,
                                   .parallel = parallel, .track_iterations = true});
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        searches = iterations = converged = 0;
        for (std::uint64_t k = 0; k < n_points; ++k) {
            searches += result.convergence_iteration[k];
            iterations = std::max(iterations, result.convergence_iteration[k]);
            converged += result.converged[k];
        }
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "{\"total\": %.6f, \"build\": %.6f, \"searches\": %llu, \"scores\": %.6e, "
        "\"iterations\": %llu, \"converged\": %llu, \"path\": \"%s\"}\n",
        times[times.size() / 2], build, static_cast<unsigned long long>(searches),
        static_cast<double>(searches) * static_cast<double>(n),
        static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(converged),
        path_name(search.path()));
    return 0;
}
