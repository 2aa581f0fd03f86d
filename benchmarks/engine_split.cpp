// Times the dense engine alone and counts its work. Linked statically against the core, it
// runs what the dense sampler runs (half norms, box, seeded uniform starts, one engine run, the
// search built once) and reports the engine run's median time over the repeats, the point
// searches it made (a point is searched in every iteration up to the one it converged in)
// and the scores an exhaustive search would compute for them (searches x n), from which the
// benchmarks derive scores per second.
//
// Usage: engine_split INPUT REPEATS [--path fused|tree] [--variant NAME] [--dump FILE] [--owned 1]
//                     [--builds K]
// --path forces a search path, --variant a kernel variant by name (portable, sse2, avx2, ...); --dump writes the start points and the
// projected points of the last run (each n_points x d f32, row-major) to FILE; --owned 1 hands
// the search its own copy of the rows, as a call does, which it may put in its own order (the
// build times then include the copy);
// --builds makes the search K more times after the first and reports their median as
// "builds" (the pool then already started).
// INPUT (native byte order): u64 n, d, n_points, max_iter, seed, parallel (0/1); f32
// tolerance; n x d f32 normalised data, row-major; n u32 class indices.
// Prints one line of JSON.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/large_buffer.hpp"
#include "core/random_source.hpp"
#include "projection/projection.hpp"
#include "sampling/bounding_box.hpp"
#include "search/kernel_variant.hpp"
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

// The kernel variant of this build with that name; a name the build lacks is a usage error.
const vantrel::KernelVariant* variant_named(const std::string& name) {
    for (const vantrel::KernelVariant* variant : vantrel::kernel_variants())
        if (name == variant->name) return variant;
    std::fprintf(stderr, "engine_split: no kernel variant %s in this build\n", name.c_str());
    std::exit(2);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: engine_split INPUT REPEATS [--path fused|tree] "
                 "[--variant NAME] [--dump FILE] [--owned 1] [--builds K]\n");
    std::exit(2);
}

struct Flags {
    vantrel::SearchPath path = vantrel::SearchPath::automatic;
    const vantrel::KernelVariant* variant = nullptr;  // the widest the processor runs
    const char* dump = nullptr;
    bool owned = false;
    int builds = 0;
};

Flags parse_flags(int argc, char** argv) {
    Flags flags;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) usage();
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--path" && (value == "fused" || value == "tree"))
            flags.path = value == "tree" ? vantrel::SearchPath::tree : vantrel::SearchPath::fused;
        else if (flag == "--variant")
            flags.variant = variant_named(value);
        else if (flag == "--dump")
            flags.dump = argv[i + 1];
        else if (flag == "--owned")
            flags.owned = value == "1";
        else if (flag == "--builds" && std::atoi(argv[i + 1]) > 0)
            flags.builds = std::atoi(argv[i + 1]);
        else
            usage();
    }
    return flags;
}

// The rows copied as a call prepares them: into a buffer that may take huge pages.
std::vector<float> owned_copy(std::span<const float> data) {
    std::vector<float> copy = vantrel::make_large_buffer<float>(data.size());
    std::copy(data.begin(), data.end(), copy.begin());
    return copy;
}

// The search as the flags ask: over data, or over its own copy of the rows.
vantrel::NearestSearch make_search(const Flags& flags, const vantrel::SearchData& data,
                                   const vantrel::SearchOptions& options) {
    if (!flags.owned) return vantrel::NearestSearch(data, options);
    return vantrel::NearestSearch(
        vantrel::SearchRows{.n = data.n,
                            .d = data.d,
                            .points = owned_copy(data.points),
                            .classes = std::vector<std::uint32_t>(data.classes.begin(), data.classes.end())},
        options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage();
    const Flags flags = parse_flags(argc, argv);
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

    const vantrel::SearchData search_data{
        .n = n, .d = d, .points = data, .classes = classes, .half_norms = half};
    const vantrel::SearchOptions search_options{
        .path = flags.path, .simd = flags.variant, .parallel = parallel};
    const auto built = Clock::now();
    const vantrel::NearestSearch search = make_search(flags, search_data, search_options);
    const double build = std::chrono::duration<double>(Clock::now() - built).count();
    std::vector<double> builds;
    for (int b = 0; b < flags.builds; ++b) {
        const auto again = Clock::now();
        const vantrel::NearestSearch another = make_search(flags, search_data, search_options);
        builds.push_back(std::chrono::duration<double>(Clock::now() - again).count());
    }
    std::sort(builds.begin(), builds.end());

    const int repeats = std::max(1, std::atoi(argv[2]));
    std::vector<double> times;
    std::uint64_t searches = 0, iterations = 0, converged = 0;
    std::vector<float> projected;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        vantrel::ProjectionResult result = vantrel::project_to_boundary(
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
        projected = std::move(result.points);
    }
    if (flags.dump) {
        std::ofstream out(flags.dump, std::ios::binary);
        out.write(reinterpret_cast<const char*>(starts.data()),
                  static_cast<std::streamsize>(starts.size() * sizeof(float)));
        out.write(reinterpret_cast<const char*>(projected.data()),
                  static_cast<std::streamsize>(projected.size() * sizeof(float)));
        if (!out) {
            std::fprintf(stderr, "engine_split: cannot write %s\n", flags.dump);
            return 2;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "{\"total\": %.6f, \"build\": %.6f, \"builds\": %.6f, \"searches\": %llu, \"scores\": %.6e, "
        "\"iterations\": %llu, \"converged\": %llu, \"path\": \"%s\", \"variant\": \"%s\"}\n",
        times[times.size() / 2], build, builds.empty() ? 0.0 : builds[builds.size() / 2],
        static_cast<unsigned long long>(searches),
        static_cast<double>(searches) * static_cast<double>(n),
        static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(converged),
        path_name(search.path()), vantrel::resolve_kernel_variant(flags.variant).name);
    return 0;
}
