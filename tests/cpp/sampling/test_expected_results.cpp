// Seeded calls whose results must be the same bit for bit on every machine, with every kernel
// copy: their hashes are committed in expected_results.inc. A mismatch means that a result
// changed, on this machine or everywhere. After an intended change of results, regenerate
// the table with scripts/expected-results.sh (which runs this program with
// VANTREL_WRITE_EXPECTED set to the table's path) and commit it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "projection/projection.hpp"
#include "sampling/pipeline.hpp"
#include "search/kernel_variant.hpp"
#include "search/search.hpp"

namespace vantrel {
namespace {

struct Recorded {
    const char* call;
    std::uint64_t hash;
};

constexpr Recorded RECORDED[] = {
#include "expected_results.inc"
};

// FNV-1a over the bytes of the values as this machine stores them (every supported target
// is little-endian).
template <class T>
std::uint64_t fnv1a(const std::vector<T>& values, std::uint64_t hash = 0xcbf29ce484222325ULL) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t i = 0; i < values.size() * sizeof(T); ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Labelled rows in the unit cube: three classes by a wavy split, so that boundaries run
// everywhere. Made from the generator's raw bits, which the standard fixes, not through a
// distribution, whose values differ between C++ libraries.
struct Rows {
    std::uint64_t n, d;
    std::vector<float> points;
    std::vector<std::uint32_t> classes;
};

Rows make_rows(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Rows rows{.n = n, .d = d, .points = {}, .classes = {}};
    for (std::uint64_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (std::uint64_t k = 0; k < d; ++k) {
            const float x = static_cast<float>(rng() >> 40) * 0x1p-24f;
            rows.points.push_back(x);
            sum += (k % 2 == 0 ? x : 0.5f * x);
        }
        rows.classes.push_back(static_cast<std::uint32_t>(sum * 3.0f / static_cast<float>(d) * 2.0f) % 3);
    }
    return rows;
}

struct Call {
    std::string name;
    std::uint64_t hash;
};

// The whole sampler, dense and sparse, with the widest variant this processor runs.
std::vector<Call> sampler_calls() {
    std::vector<Call> calls;
    for (const std::uint64_t d : {2, 8, 33}) {
        for (const bool sparse : {false, true}) {
            const Rows rows = make_rows(300, d, 40 + d);
            const SamplingOptions options{.n_points = 60, .max_iter = 50, .tol = 1e-6,
                                          .sparse = sparse, .parallel = true, .seed = 1234 + d,
                                          .batch_size = 32, .max_batches = 4};
            const Expected<Sampled> result = sample_local(
                SearchRows{.n = rows.n, .d = rows.d, .points = rows.points, .classes = rows.classes},
                1e-6f, options, nullptr);
            if (!result) ADD_FAILURE() << "the seeded call failed: " << result.error().message;
            calls.push_back(Call{(sparse ? "sparse d=" : "dense d=") + std::to_string(d),
                                 result ? fnv1a(result.value().points) : 0});
        }
    }
    return calls;
}

// The projection engine on each path with one kernel variant: every variant must give the same
// hashes, the ones recorded for the engine calls.
std::vector<Call> engine_calls(const KernelVariant& copy) {
    std::vector<Call> calls;
    for (const std::uint64_t d : {2, 8, 33}) {
        const Rows rows = make_rows(2000, d, 7 + d);
        const Rows starts = make_rows(200, d, 99 + d);
        const std::vector<float> half = half_squared_norms(rows.points, rows.n, rows.d);
        const SearchData data{.n = rows.n, .d = rows.d, .points = rows.points,
                              .classes = rows.classes, .half_norms = half};
        for (const SearchPath path : {SearchPath::fused, SearchPath::tree}) {
            if (path == SearchPath::tree && d > 8) continue;
            const NearestSearch search(data, SearchOptions{.path = path, .simd = &copy});
            const ProjectionResult result = project_to_boundary(
                starts.points, search,
                EngineOptions{.max_iter = 40, .scaled_tol = 1e-12f, .parallel = true});
            std::vector<std::uint64_t> pairs;
            for (const BoundaryPair& pair : result.pairs) {
                pairs.push_back(pair.lo);
                pairs.push_back(pair.hi);
            }
            calls.push_back(Call{std::string(path == SearchPath::tree ? "tree" : "fused") +
                                     " engine d=" + std::to_string(d),
                                 fnv1a(pairs, fnv1a(result.points))});
        }
    }
    return calls;
}

std::vector<Call> all_calls(const KernelVariant& copy) {
    std::vector<Call> calls = sampler_calls();
    for (Call& call : engine_calls(copy)) calls.push_back(std::move(call));
    return calls;
}

// Writes the table anew from this machine's results, for scripts/expected-results.sh.
void write_table(const char* path, const std::vector<Call>& calls) {
    std::FILE* out = std::fopen(path, "w");
    ASSERT_NE(out, nullptr) << path;
    std::fprintf(out, "// Written by scripts/expected-results.sh: the call, the FNV-1a hash of its result.\n");
    for (const Call& call : calls)
        std::fprintf(out, "{\"%s\", 0x%016llxULL},\n", call.name.c_str(),
                     static_cast<unsigned long long>(call.hash));
    std::fclose(out);
}

TEST(ExpectedResults, EveryCopyGivesTheRecordedResults) {
    if (const char* path = std::getenv("VANTREL_WRITE_EXPECTED")) {
        write_table(path, all_calls(resolve_kernel_variant(nullptr)));
        GTEST_SKIP() << "wrote the table of expected results to " << path;
    }
    std::map<std::string, std::uint64_t> recorded;
    for (const Recorded& r : RECORDED) recorded[r.call] = r.hash;
    ASSERT_FALSE(recorded.empty()) << "no recorded results: run scripts/expected-results.sh";
    // The sampler with the variant the module uses here, then the engine with every variant.
    for (const Call& call : sampler_calls()) {
        SCOPED_TRACE(call.name);
        ASSERT_TRUE(recorded.contains(call.name));
        EXPECT_EQ(call.hash, recorded[call.name]);
    }
    for (const KernelVariant* variant : kernel_variants()) {
        if (!variant->runs_here()) {
            std::printf("[ SKIPPED  ] kernel variant %s: this processor lacks it\n", variant->name);
            continue;
        }
        std::printf("[ VARIANT  ] kernel variant %s: checked against the recorded results\n", variant->name);
        for (const Call& call : engine_calls(*variant)) {
            SCOPED_TRACE(testing::Message() << variant->name << ": " << call.name);
            ASSERT_TRUE(recorded.contains(call.name));
            EXPECT_EQ(call.hash, recorded[call.name]);
        }
    }
}

}  // namespace
}  // namespace vantrel
