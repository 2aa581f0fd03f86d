#include "search/leave_one_out.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../exact_distance.hpp"
#include "core/interruption.hpp"
#include "core/thread_pool.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

// Labelled rows: n x d values, row-major, and a class per row.
struct Table {
    std::string name;
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::vector<float> values;
    std::vector<std::uint32_t> classes;

    SearchData data() const {
        return SearchData{.n = n, .d = d, .points = values, .classes = classes, .half_norms = {}};
    }
};

// Rows on a coarse grid (many exact ties in distance), every fifth repeating the one before
// within its class, and one class of a single row at the end.
Table grid(std::uint64_t n, std::uint64_t d, std::uint32_t classes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Table t{.name = "grid", .n = n + 1, .d = d, .values = std::vector<float>((n + 1) * d),
            .classes = std::vector<std::uint32_t>(n + 1)};
    std::uniform_int_distribution<int> cell(-3, 3);
    std::uniform_int_distribution<std::uint32_t> cls(0, classes - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
        t.classes[i] = cls(rng);
        for (std::uint64_t k = 0; k < d; ++k) t.values[i * d + k] = 0.25f * static_cast<float>(cell(rng));
        if (i > 0 && i % 5 == 0) {
            std::copy_n(&t.values[(i - 1) * d], d, &t.values[i * d]);
            t.classes[i] = t.classes[i - 1];
        }
    }
    // The lone row lies apart from every grid point, so no row of another class equals it.
    for (std::uint64_t k = 0; k < d; ++k) t.values[n * d + k] = 0.1f;
    t.classes[n] = classes;
    return t;
}

// Rows far from the origin whose distances differ by far less than single-precision scores
// resolve there: only the exact keys rank them.
Table near_ties(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Table t{.name = "near ties", .n = n, .d = d, .values = std::vector<float>(n * d),
            .classes = std::vector<std::uint32_t>(n)};
    std::uniform_int_distribution<int> step(0, 255);
    for (std::uint64_t i = 0; i < n; ++i) {
        t.classes[i] = static_cast<std::uint32_t>(i % 3);
        for (std::uint64_t k = 0; k < d; ++k)
            t.values[i * d + k] = 4096.0f + 0x1p-11f * static_cast<float>(step(rng) + 256 * (i % 3));
    }
    return t;
}

// The reference answer: every other row of the class, every row of another class, in double
// precision, ties to the lower index.
LeaveOneOut brute_force(const Table& t) {
    LeaveOneOut out{.same = std::vector<std::uint64_t>(t.n, NO_ROW),
                    .same_key = std::vector<double>(t.n, std::numeric_limits<double>::infinity()),
                    .other = std::vector<std::uint64_t>(t.n, NO_ROW),
                    .other_key = std::vector<double>(t.n, std::numeric_limits<double>::infinity()),
                    .other_first = std::vector<std::uint8_t>(t.n)};
    for (std::uint64_t i = 0; i < t.n; ++i) {
        for (std::uint64_t j = 0; j < t.n; ++j) {
            if (j == i) continue;
            const double e = reference::squared_distance(&t.values[i * t.d], &t.values[j * t.d], t.d);
            const bool same = t.classes[j] == t.classes[i];
            double& key = same ? out.same_key[i] : out.other_key[i];
            std::uint64_t& index = same ? out.same[i] : out.other[i];
            if (e < key) {  // j rises: an equal key keeps the lower index
                key = e;
                index = j;
            }
        }
        const std::uint64_t all = out.same_key[i] <= out.other_key[i] && out.same[i] != NO_ROW &&
                                          (out.same_key[i] < out.other_key[i] || out.same[i] < out.other[i])
                                      ? out.same[i]
                                      : out.other[i];
        out.other_first[i] = all == out.other[i] && all != NO_ROW;
    }
    return out;
}

void expect_equal(const LeaveOneOut& got, const LeaveOneOut& want, const std::string& what) {
    for (std::uint64_t i = 0; i < want.same.size(); ++i) {
        SCOPED_TRACE(what + ", row " + std::to_string(i));
        EXPECT_EQ(got.same[i], want.same[i]);
        EXPECT_EQ(got.same_key[i], want.same_key[i]);
        EXPECT_EQ(got.other[i], want.other[i]);
        EXPECT_EQ(got.other_key[i], want.other_key[i]);
        EXPECT_EQ(got.other_first[i], want.other_first[i]);
    }
}

std::vector<SearchOptions> every_option() {
    std::vector<SearchOptions> options;
    for (const KernelVariant* copy : kernel_variants()) {
        if (!copy->runs_here()) continue;
        options.push_back(SearchOptions{.path = SearchPath::fused, .simd = copy});
        options.push_back(SearchOptions{.path = SearchPath::tree, .simd = copy, .parallel = true});
    }
    options.push_back(SearchOptions{.parallel = true});
    // As for many rows: no half norms kept, larger leaves.
    options.push_back(SearchOptions{.path = SearchPath::tree, .parallel = true, .side_bytes = 0});
    options.push_back(SearchOptions{.path = SearchPath::fused, .parallel = true, .side_bytes = 0});
    // Half norms kept and, where a variant prescreens the wide tables, about half their rows
    // rounded: the rest scanned as they are.
    options.push_back(SearchOptions{.path = SearchPath::fused, .parallel = true, .side_bytes = 12 << 10});
    return options;
}

std::vector<Table> tables() {
    return {grid(300, 3, 3, 1),    grid(200, 1, 2, 2),  grid(700, 2, 4, 3),
            grid(40, 17, 2, 4),    near_ties(400, 4, 5), near_ties(150, 1, 6),
            // Wide enough for a prescreen by rounded values, where a variant has one.
            grid(300, 40, 3, 9),   near_ties(260, 70, 10)};
}

TEST(LeaveOneOut, MatchesBruteForceOnEveryPathAndCopy) {
    for (const Table& t : tables()) {
        const LeaveOneOut want = brute_force(t);
        for (const SearchOptions& options : every_option()) {
            const std::string what = t.name + " n=" + std::to_string(t.n) + " d=" +
                                     std::to_string(t.d) + " " +
                                     (options.simd ? options.simd->name : "best");
            expect_equal(leave_one_out(t.data(), options), want, what);
        }
    }
}

TEST(LeaveOneOut, EqualRowsOfAClassAreEachOthersAtZero) {
    // Rows 0, 2 and 3 are equal and of class 0; row 1 is class 0 nearer row 4 (class 1) than
    // its own class.
    const Table t{.name = "equal", .n = 5, .d = 2,
                  .values = {0, 0, 5, 5, 0, 0, 0, 0, 1, 0},
                  .classes = {0, 0, 0, 0, 1}};
    const LeaveOneOut got = leave_one_out(t.data(), SearchOptions{});
    EXPECT_EQ(got.same, (std::vector<std::uint64_t>{2, 0, 0, 0, NO_ROW}));
    EXPECT_EQ(got.same_key, (std::vector<double>{0, 50, 0, 0, std::numeric_limits<double>::infinity()}));
    EXPECT_EQ(got.other_key, (std::vector<double>{1, 41, 1, 1, 1}));
    EXPECT_EQ(got.other, (std::vector<std::uint64_t>{4, 4, 4, 4, 0}));
    EXPECT_EQ(got.other_first, (std::vector<std::uint8_t>{0, 1, 0, 0, 1}));
}

TEST(LeaveOneOut, SameAnswerOnAnyNumberOfThreads) {
    const Table t = grid(2000, 3, 3, 7);
    const LeaveOneOut serial = leave_one_out(t.data(), SearchOptions{});
    for (unsigned threads : {1u, 2u, 5u}) {
        const ThreadLimit limit(threads);
        expect_equal(leave_one_out(t.data(), SearchOptions{.parallel = true}), serial,
                     std::to_string(threads) + " threads");
    }
}

TEST(LeaveOneOut, StopsWhenInterruptedAndReportsRows) {
    const Table t = grid(3000, 4, 2, 8);
    const Interruption stop([](void*) { return true; }, nullptr, std::chrono::milliseconds(0));
    EXPECT_THROW(leave_one_out(t.data(), SearchOptions{.interruption = &stop}), Interrupted);
    const Interruption run([](void*) { return false; }, nullptr);
    leave_one_out(t.data(), SearchOptions{.interruption = &run});
    EXPECT_EQ(run.progress(), (Interruption::Progress{.done = t.n, .total = t.n}));
}

}  // namespace
}  // namespace vantrel
