#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <limits>
#include <string>
#include <vector>

#include "core/interruption.hpp"
#include "core/thread_pool.hpp"
#include "preparation/classes.hpp"
#include "preparation/identity.hpp"
#include "preparation/prepare.hpp"

namespace vantrel {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Row-major contiguous view over a vector.
template <class T>
DataView<T> view_of(const std::vector<T>& values, std::uint64_t n, std::uint64_t d) {
    return DataView<T>{values.data(), n, d, static_cast<std::int64_t>(d), 1};
}

// Dense-mode options: n_points is the query count.
SamplingOptions options(std::uint64_t n_points = 5, std::uint64_t max_iter = 10, double tol = 1e-6) {
    return SamplingOptions{.n_points = n_points,
                           .max_iter = max_iter,
                           .tol = tol,
                           .sparse = false,
                           .parallel = true,
                           .seed = std::nullopt,
                           .batch_size = 256,
                           .max_batches = 20};
}

struct Call {
    std::vector<double> data;
    std::uint64_t n;
    std::uint64_t d;
    std::vector<std::int64_t> labels;
    std::uint64_t n_points = 10;
    std::uint64_t max_iter = 100;
    double tol = 1e-6;
};

Expected<PreparedData> run(const Call& c) {
    return prepare_data(view_of(c.data, c.n, c.d), encode_classes(c.labels),
                        options(c.n_points, c.max_iter, c.tol));
}

// The identity check over n x d row-major points at once, in `parts` passes (0: as the check
// chooses), or with the given hashes.
Outcome check_identical_points(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                               std::span<const std::uint32_t> classes, std::uint64_t parts = 0,
                               std::vector<std::uint64_t> hashes = {}) {
    IdentityCheck check(n, d, classes, parts);
    if (hashes.empty())
        for (std::uint64_t i = 0; i < n; ++i) hashes.push_back(check.hash(points.data() + i * d));
    for (std::uint64_t part = 0; part < check.passes(); ++part) {
        if (part > 0) check.next_pass();
        if (Outcome added = check.add_rows(points.data(), 0, n, hashes.data()); !added) return added;
    }
    return Success{};
}

struct FailureCase {
    const char* name;
    Call call;
    const char* message;
};

const std::uint64_t BIG = std::uint64_t{1} << 31;

TEST(PrepareData, FailuresReportTheFirstFailingCheck) {
    const std::vector<double> two_rows = {0, 0, 1, 1};
    const FailureCase cases[] = {
        {"no rows", {{}, 0, 2, {}}, "data must contain at least one row"},
        {"no rows beats short y", {{}, 0, 0, {1, 2}}, "data must contain at least one row"},
        {"no columns", {{}, 3, 0, {0, 1, 2}}, "data must contain at least one column"},
        {"short y", {{0, 0, 1, 1, 2, 2, 3, 3}, 4, 2, {0, 1, 0}}, "y has length 3 but data has 4 rows"},
        {"short y beats nan and max_iter",
         {{NaN, 0, 1, 1}, 2, 2, {0}, 10, 0, 1e-6},
         "y has length 1 but data has 2 rows"},
        {"zero max_iter", {two_rows, 2, 2, {0, 1}, 10, 0}, "max_iter must be greater than zero"},
        {"nan tol", {two_rows, 2, 2, {0, 1}, 10, 5, NaN}, "tol must be finite and non-negative"},
        {"infinite tol", {two_rows, 2, 2, {0, 1}, 10, 5, INF}, "tol must be finite and non-negative"},
        {"negative subnormal tol",
         {two_rows, 2, 2, {0, 1}, 10, 5, -1e-310},
         "tol must be finite and non-negative"},
        {"query count at 2^31",
         {two_rows, 2, 2, {0, 1}, BIG, 5, 0.0},
         "data dimensions exceed the supported BLAS integer range"},
        {"one row", {{1, 2}, 1, 2, {4}}, "y must contain at least two different classes"},
        {"equal negative labels", {two_rows, 2, 2, {-1, -1}}, "y must contain at least two different classes"},
        {"one class beats nan", {{NaN, 0, 1, 1}, 2, 2, {3, 3}}, "y must contain at least two different classes"},
        {"nan value", {{0, 0, 1, NaN}, 2, 2, {0, 1}}, "data must contain only finite values"},
        {"infinite value", {{0, -INF, 1, 1}, 2, 2, {0, 1}}, "data must contain only finite values"},
        {"all rows equal", {{1, 2, 1, 2}, 2, 2, {0, 1}}, "data must contain at least two distinct points"},
        {"identical across classes",
         {{0, 0, 1, 1, 1, 1}, 3, 2, {0, 1, 2}},
         "points from different classes are identical after normalization"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.call);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
}

TEST(PrepareData, AcceptsBoundaryParameters) {
    const std::vector<double> two_rows = {0, 0, 1, 1};
    for (double tol : {0.0, -0.0, 1e300}) {
        EXPECT_TRUE(run({two_rows, 2, 2, {0, 1}, 10, 1, tol}).ok()) << tol;
    }
    EXPECT_TRUE(run({two_rows, 2, 2, {0, 1}, BIG - 1, 1, 0.0}).ok());
    EXPECT_TRUE(run({{0, 1, 2}, 3, 1, {5, 5, 7}}).ok());
}

TEST(PrepareData, WorkedExample) {
    const auto result = run({{0, 0, 2, 4}, 2, 2, {7, -5}, 10, 100, 1e-6});
    ASSERT_TRUE(result.ok());
    const PreparedData& p = result.value();
    EXPECT_EQ(p.normalisation.center, (std::vector<double>{1, 2}));
    EXPECT_EQ(p.normalisation.scale.range, 4.0);
    EXPECT_EQ(p.rows.points, (std::vector<float>{-0.25f, -0.5f, 0.25f, 0.5f}));
    EXPECT_EQ(p.rows.classes, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(p.rows.n, 2u);
    EXPECT_EQ(p.rows.d, 2u);
    EXPECT_EQ(p.scaled_tol, static_cast<float>(1e-6 / 16));
}

TEST(PrepareData, ConstantColumnBecomesZeros) {
    auto result = run({{3, 0, 3, 5, 3, 10}, 3, 2, {0, 1, 0}});
    ASSERT_TRUE(result.ok());
    const auto& pts = result.value().rows.points;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pts[i * 2], 0.0f);
    EXPECT_EQ(pts[1], -0.5f);
    EXPECT_EQ(pts[5], 0.5f);
}

TEST(PrepareData, StridedAndSinglePrecisionViewsGiveTheSameResult) {
    // Columns-major storage of [[0, 1.5], [2, -3], [4, 7.25]] read through a transposed view.
    const std::vector<double> column_major = {0, 2, 4, 1.5, -3, 7.25};
    const std::vector<double> row_major = {0, 1.5, 2, -3, 4, 7.25};
    const std::vector<float> row_major_f(row_major.begin(), row_major.end());
    const std::vector<std::int64_t> labels = {0, 1, 0};
    // Rows reversed: base at the last row, negative row stride.
    const std::vector<double> reversed = {4, 7.25, 2, -3, 0, 1.5};

    auto a = prepare_data(view_of(row_major, 3, 2), encode_classes(labels), options());
    auto b = prepare_data(DataView<double>{column_major.data(), 3, 2, 1, 3}, encode_classes(labels), options());
    auto c = prepare_data(view_of(row_major_f, 3, 2), encode_classes(labels), options());
    auto e = prepare_data(DataView<double>{reversed.data() + 4, 3, 2, -2, 1}, encode_classes(labels), options());
    for (auto* other : {&b, &c, &e}) {
        ASSERT_TRUE(other->ok());
        EXPECT_EQ(other->value().rows.points, a.value().rows.points);
        EXPECT_EQ(other->value().normalisation.center, a.value().normalisation.center);
        EXPECT_EQ(other->value().normalisation.scale.range, a.value().normalisation.scale.range);
        EXPECT_EQ(other->value().rows.classes, a.value().rows.classes);
        EXPECT_EQ(other->value().scaled_tol, a.value().scaled_tol);
    }
}

TEST(PrepareData, ZeroStrideRepeatsOneRow) {
    // Every row is the same two values: all rows equal, so no distinct points.
    const std::vector<double> row = {1, 2};
    auto result = prepare_data(DataView<double>{row.data(), 4, 2, 0, 1},
                               std::vector<std::uint32_t>{0, 1, 0, 1}, options());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "data must contain at least two distinct points");
}

TEST(EncodeClasses, ByFirstAppearance) {
    const struct {
        std::vector<std::int64_t> labels;
        std::vector<std::uint32_t> classes;
    } cases[] = {
        {{3, 1, 3, 2}, {0, 1, 0, 2}},
        {{-5, 7}, {0, 1}},
        {{7, -5, 7}, {0, 1, 0}},
        {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), -1},
         {0, 1, 2}},
        // A span of labels too wide for a direct table, with runs and returns.
        {{1 << 20, 1 << 20, 0, 1 << 20, -(1 << 20), 0, 0}, {0, 0, 1, 0, 2, 1, 1}},
        // Labels of the direct table met again between new ones that grow it and wide ones,
        // its last label and the first beyond it.
        {{5, 0, 5, 70000, 0, 3, 65535, 65536, 3, 70000, 5, 65535, 65536, 0},
         {0, 1, 0, 2, 1, 3, 4, 5, 3, 2, 0, 4, 5, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_classes(c.labels), c.classes);
}

TEST(EncodeClasses, ManyWideLabelsGrowTheMap) {
    // 5000 distinct labels far apart (the hash map, grown many times over), each seen twice,
    // the second time in reverse order.
    const std::int64_t distinct = 5000;
    std::vector<std::int64_t> labels;
    std::vector<std::uint32_t> expected;
    for (std::int64_t k = 0; k < distinct; ++k) {
        labels.push_back((k - distinct / 2) * 1000000007LL);
        expected.push_back(static_cast<std::uint32_t>(k));
    }
    for (std::int64_t k = distinct - 1; k >= 0; --k) {
        labels.push_back((k - distinct / 2) * 1000000007LL);
        expected.push_back(static_cast<std::uint32_t>(k));
    }
    EXPECT_EQ(encode_classes(labels), expected);
}

TEST(RowHash, EqualRowsCollideAndAnyChangedValueMovesTheHash) {
    // Widths of one NH block and the fixed mix (1, 3, 4, 20), and of several blocks folded
    // by SipHash, with an odd last value (131). Equal rows, the sign of a zero aside, must collide;
    // a row changed in any one place, or hashed by another check (another random key), must
    // not (a 64-bit collision on these few rows would be a fault of the hash, not chance).
    const std::vector<std::uint32_t> classes = {0};
    for (const std::uint64_t d : {1, 3, 4, 20, 131}) {
        SCOPED_TRACE(d);
        const IdentityCheck check(1, d, classes);
        std::vector<float> a(d);
        for (std::uint64_t j = 0; j < d; ++j) a[j] = 0.25f * static_cast<float>(j % 7) - 0.5f;
        a[0] = 0.0f;
        const std::uint64_t base = check.hash(a.data());
        std::vector<float> b = a;
        b[0] = -0.0f;
        EXPECT_EQ(check.hash(b.data()), base);
        EXPECT_EQ(check.hash(std::vector<float>(a).data()), base);
        EXPECT_NE(IdentityCheck(1, d, classes).hash(a.data()), base);
        for (std::uint64_t j = 0; j < d; ++j) {
            std::vector<float> c = a;
            c[j] += 0.125f;
            EXPECT_NE(check.hash(c.data()), base) << "value " << j;
        }
        // Two values swapped: position counts, not only the set of values.
        if (d >= 2) {
            std::vector<float> swapped = a;
            swapped[0] = a[1];
            swapped[1] = a[0];
            EXPECT_NE(check.hash(swapped.data()), base);
        }
    }
}

TEST(CheckIdenticalPoints, SignedZerosAndDuplicates) {
    // Rows 1 and 2 differ only in the sign of a zero.
    const std::vector<float> pts = {0.5f, 0.5f, 1.0f, 0.0f, 1.0f, -0.0f};
    const std::vector<std::uint32_t> different = {0, 1, 2};
    const std::vector<std::uint32_t> same = {0, 1, 1};
    const Outcome bad = check_identical_points(pts, 3, 2, different);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "points from different classes are identical after normalization");
    EXPECT_TRUE(check_identical_points(pts, 3, 2, same));
}

TEST(CheckIdenticalPoints, SharedHashDifferentContent) {
    // Rows 2 and 3 are equal; every other pair of rows differs. Given hashes force every row
    // onto one home slot: with one tag for all ("constant"), or with tags that set apart the
    // rows whose first value is at least 2 ("split").
    const std::vector<float> pts = {0, 0, 1, 0, 2, 0, 2, 0, 3, 0};
    const std::vector<std::uint64_t> constant(5, 42);
    const std::vector<std::uint64_t> split = {7, 7, 0xFFFFFFFF00000007ULL, 0xFFFFFFFF00000007ULL,
                                              0xFFFFFFFF00000007ULL};
    const struct {
        const std::vector<std::uint64_t>* hashes;
        std::vector<std::uint32_t> classes;
        bool fails;
    } cases[] = {
        {&constant, {0, 1, 2, 2, 1}, false},
        {&split, {0, 1, 2, 2, 1}, false},
        {&constant, {0, 1, 2, 1, 1}, true},
        {&split, {0, 1, 2, 0, 1}, true},
    };
    for (const auto& c : cases) {
        IdentityCheck check(5, 2, c.classes);
        // Fed in two steps, as the conversion feeds it block by block.
        ASSERT_TRUE(check.add_rows(pts.data(), 0, 2, c.hashes->data()));
        EXPECT_EQ(check.add_rows(pts.data(), 2, 3, c.hashes->data() + 2).ok(), !c.fails);
    }
}

TEST(CheckIdenticalPoints, RowsOutOfOrderAreAFault) {
    const std::vector<float> pts = {0, 0, 1, 0};
    const std::vector<std::uint32_t> classes = {0, 1};
    const std::vector<std::uint64_t> hashes = {1, 2};
    IdentityCheck check(2, 2, classes);
    EXPECT_THROW(check.add_rows(pts.data(), 1, 1, hashes.data()), Fault);
}

TEST(CheckIdenticalPoints, ManyRowsAcrossChunks) {
    // 100000 rows (several hashing rounds), each value pair repeated once far apart; the
    // repeats share their first row's class except, in the failing case, the very last one.
    const std::uint64_t half = 50000, n = 2 * half;
    std::vector<float> pts(n * 2);
    std::vector<std::uint32_t> classes(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t k = i % half;
        pts[i * 2] = static_cast<float>(k % 317);
        pts[i * 2 + 1] = static_cast<float>(k / 317);
        classes[i] = static_cast<std::uint32_t>(k % 3);
    }
    // In one pass, and in parts (each pair of equal rows meets in one of them).
    for (const std::uint64_t parts : {1, 2, 3, 7}) {
        SCOPED_TRACE(parts);
        std::vector<std::uint32_t> changed = classes;
        EXPECT_TRUE(check_identical_points(pts, n, 2, changed, parts));
        changed[n - 1] = (changed[n - 1] + 1) % 3;
        EXPECT_FALSE(check_identical_points(pts, n, 2, changed, parts));
        // A repeat of another row far earlier, its class changed: found in its part only.
        changed = classes;
        changed[half + 12345] = (changed[half + 12345] + 1) % 3;
        EXPECT_FALSE(check_identical_points(pts, n, 2, changed, parts));
    }
}

TEST(CheckIdenticalPoints, APartHoldingEveryRowGrowsItsTable) {
    // One hash for all rows puts them all in one of the 8 parts, far beyond the room a part
    // expects: the table grows, and the rows are still compared by value.
    const std::uint64_t n = 3000;
    std::vector<float> pts;
    std::vector<std::uint32_t> classes;
    for (std::uint64_t i = 0; i < n; ++i) {
        pts.push_back(static_cast<float>(i % 1000));
        pts.push_back(0.5f);
        classes.push_back(static_cast<std::uint32_t>(i % 1000 % 2));
    }
    const std::vector<std::uint64_t> same(n, 0x1234);
    EXPECT_TRUE(check_identical_points(pts, n, 2, classes, 8, same));
    classes[2500] = 1 - classes[2500];
    EXPECT_FALSE(check_identical_points(pts, n, 2, classes, 8, same));
}


// Many rows of two columns on a grid (every row distinct), classes by row; a case then
// repeats some rows, and its expected outcome says whether a repeat carries another class.
struct ShardCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> repeats;  // (row, copy of which row)
    std::vector<std::pair<std::uint64_t, std::uint32_t>> classes;  // (row, class) changed after
    bool passes;
};

struct ShardData {
    std::vector<float> points;
    std::vector<std::uint32_t> classes;
};

ShardData shard_data(std::uint64_t n, const ShardCase& c) {
    ShardData data;
    for (std::uint64_t i = 0; i < n; ++i) {
        data.points.push_back(static_cast<float>(i % 251) * 0.25f);
        data.points.push_back(static_cast<float>(i / 251) * 0.5f);
        data.classes.push_back(static_cast<std::uint32_t>(i % 3));
    }
    for (const auto& [row, of] : c.repeats) {
        data.points[2 * row] = data.points[2 * of];
        data.points[2 * row + 1] = data.points[2 * of + 1];
        data.classes[row] = data.classes[of];
    }
    for (const auto& [row, cls] : c.classes) data.classes[row] = cls;
    return data;
}

TEST(CheckIdenticalPoints, ShardsSideBySideGiveTheOutcomeOfOneTable) {
    // 60000 rows: enough for the table to be split in shards and for one call to fill them
    // on the pool. Repeats far apart (other blocks' chunks and, by their hashes, any shard),
    // a repeat that differs only in the sign of a zero, and a row repeated thousands of times.
    const std::uint64_t n = 60000, last = n - 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> many;
    for (std::uint64_t row = 100; row < n; row += 7) many.emplace_back(row, 3);
    const ShardCase cases[] = {
        {"distinct rows", {}, {}, true},
        {"repeats of one class", {{last, 0}, {30000, 2}, {2049, 2048}}, {}, true},
        {"first and last rows clash", {{last, 0}}, {{last, 1}}, false},
        {"neighbours across a chunk edge clash", {{2048, 2047}}, {{2048, 0}}, false},
        {"a zero's sign does not set rows apart", {{40000, 251}}, {{40000, 0}}, false},
        {"one row many times, one class", many, {}, true},
        {"one row many times, the last of another class", many, {{many.back().first, 1}}, false},
    };
    // One add_rows call, or calls of sizes that cut through chunks, under 1, 2 and 4 threads.
    const std::vector<std::uint64_t> one_call = {n};
    const std::vector<std::uint64_t> pieces = {3, 2047, 2049, 9000, 4096,
                                               n - 3 - 2047 - 2049 - 9000 - 4096};
    for (const auto& c : cases) {
        ShardData data = shard_data(n, c);
        if (std::string(c.name).find("sign") != std::string::npos) {
            ASSERT_EQ(data.points[2 * 251], 0.0f);
            data.points[2 * 40000] = -0.0f;
        }
        for (const unsigned threads : {1u, 2u, 4u}) {
            for (const auto* sizes : {&one_call, &pieces}) {
                SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) +
                             ", calls " + std::to_string(sizes->size()));
                const ThreadLimit limit(threads);
                IdentityCheck check(n, 2, data.classes, 1);
                std::vector<std::uint64_t> hashes(n);
                for (std::uint64_t i = 0; i < n; ++i)
                    hashes[i] = check.hash(data.points.data() + 2 * i);
                bool passed = true;
                std::uint64_t first = 0, count = 0;
                for (const std::uint64_t size : *sizes) {
                    count = size;
                    passed = check.add_rows(data.points.data(), first, count, hashes.data() + first).ok();
                    if (!passed) break;
                    first += count;
                }
                EXPECT_EQ(passed, c.passes);
                // A failing case fails in the call that holds the later row of its clash.
                if (!passed) {
                    std::uint64_t clash_row = 0;
                    for (const auto& change : c.classes) clash_row = std::max(clash_row, change.first);
                    EXPECT_LE(first, clash_row);
                    EXPECT_LT(clash_row, first + count);
                }
            }
        }
    }
}

TEST(CheckIdenticalPoints, ChunksTakenInAnyOrder) {
    // A block's chunks hashed in reverse order give the outcome of chunks in order, and rows
    // of one block are checked against those of the blocks before.
    const std::uint64_t n = 20000, chunk = IdentityCheck::PIECE_ROWS;
    for (const bool clash : {false, true}) {
        ShardData data = shard_data(n, ShardCase{"", {{n - 5, 17}}, {}, true});
        if (clash) data.classes[n - 5] = (data.classes[17] + 1) % 3;
        IdentityCheck check(n, 2, data.classes, 1);
        const std::uint64_t split = 3 * chunk + 100;  // two blocks, the first not whole chunks
        bool passed = true;
        for (const auto& [first, count] : {std::pair{std::uint64_t{0}, split}, std::pair{split, n - split}}) {
            check.begin_strip(first, count);
            const std::uint64_t chunks = (count + chunk - 1) / chunk;
            for (std::uint64_t c = chunks; c-- > 0;) {
                std::vector<std::uint64_t> hashes;
                for (std::uint64_t i = first + c * chunk; i < std::min(first + count, first + (c + 1) * chunk); ++i)
                    hashes.push_back(check.hash(data.points.data() + 2 * i));
                check.take_hashes(c, hashes.data());
            }
            passed = passed && check.end_strip(data.points.data()).ok();
        }
        EXPECT_EQ(passed, !clash);
    }
}

TEST(CheckIdenticalPoints, BlocksOutOfOrderAreAFault) {
    const std::vector<float> pts(8, 0.0f);
    const std::vector<std::uint32_t> classes = {0, 0, 0, 0};
    IdentityCheck check(4, 2, classes);
    check.begin_strip(0, 2);
    EXPECT_THROW(check.begin_strip(0, 2), Fault);  // the first block not ended
    const std::vector<std::uint64_t> hashes = {1, 1};
    EXPECT_THROW(check.take_hashes(1, hashes.data()), Fault);  // no second chunk
}

TEST(PrepareData, ValuesBelowSinglePrecisionResolution) {
    const std::vector<double> data = {0.0, 0.0, 1.0, 0.5, 1.0 + 1e-12, 0.5};
    auto cross = run({data, 3, 2, {0, 1, 2}});
    ASSERT_FALSE(cross.ok());
    EXPECT_EQ(cross.error().message, "points from different classes are identical after normalization");
    auto same = run({data, 3, 2, {0, 1, 1}});
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value().rows.points.size(), 6u);
    EXPECT_EQ(same.value().rows.classes, (std::vector<std::uint32_t>{0, 1, 1}));
}

TEST(ScaledTol, ConvertsAndClamps) {
    EXPECT_EQ(scaled_tol(0.0, Scale{3.0, 1.5}), 0.0f);
    EXPECT_EQ(scaled_tol(-0.0, Scale{3.0, 1.5}), 0.0f);
    EXPECT_NEAR(scaled_tol(1e-6, Scale{2.0, 1.0}), 2.5e-7f, 1e-13f);
    EXPECT_EQ(scaled_tol(1e300, Scale{1e-10, 5e-11}), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isfinite(scaled_tol(1e300, Scale{1e-300, 5e-301})));
    // A range past the double range: tol / range^2 = 1e300 / 4e616 is taken from the half
    // and lies below the smallest single-precision value.
    EXPECT_EQ(scaled_tol(1e300, Scale{INF, 1e308}), 0.0f);
    EXPECT_FLOAT_EQ(scaled_tol(1e300, Scale{INF, 1e155}), 2.5e-11f);
}

TEST(DenormalizePoint, MapsBack) {
    const std::vector<double> center = {1, -3};
    EXPECT_EQ(denormalize_point(std::vector<float>{0.25f, -0.5f}, center, Scale{2.0, 1.0}),
              (std::vector<double>{1.5, -4.0}));
    // Round trip of a prepared row lands on the input row up to single-precision rounding.
    auto result = run({{10, 20, 30, 60}, 2, 2, {0, 1}});
    ASSERT_TRUE(result.ok());
    const auto& p = result.value();
    const auto back = denormalize_point(std::span<const float>(p.rows.points).subspan(2, 2), p.normalisation.center, p.normalisation.scale);
    EXPECT_EQ(back, (std::vector<double>{30.0, 60.0}));
    // Values stay in double precision, not rounded to single.
    EXPECT_EQ(denormalize_value(0.5f, 0.1, Scale{1.0, 0.5}), 0.6);
    EXPECT_EQ(denormalize_value(0.25f, 1e6, Scale{2.0, 1.0}), 1e6 + 0.5);
    EXPECT_EQ(denormalize_value(0.5f, 0.0, Scale{2e-300, 1e-300}), 1e-300);
    EXPECT_EQ(denormalize_value(0.5f, 0.0, Scale{1e300, 5e299}), 5e299);
}

TEST(DenormalizeRows, EveryValueAsDenormalizeValueMapsIt) {
    // Rows enough for the pool to split them, in both kinds of scale.
    const std::vector<double> center = {1.0, -3.0, 1e300};
    std::vector<float> rows;
    for (int i = 0; i < 60000; ++i) rows.push_back(static_cast<float>((i % 97) - 48) / 48.0f);
    for (const Scale scale : {Scale{2.0, 1.0}, Scale{INF, 1e308}}) {
        for (const bool parallel : {false, true}) {
            const std::vector<double> out = denormalize_rows(rows, Normalisation{center, scale}, parallel);
            ASSERT_EQ(out.size(), rows.size());
            for (std::size_t v = 0; v < rows.size(); ++v)
                ASSERT_EQ(out[v], denormalize_value(rows[v], center[v % 3], scale)) << v;
        }
    }
    const Normalisation plain{center, Scale{2.0, 1.0}};
    EXPECT_TRUE(denormalize_rows({}, plain, true).empty());
    EXPECT_THROW(denormalize_rows(std::vector<float>(4), plain, false), Fault);
    // A stop asked for while the rows are mapped back ends the mapping (Ctrl-C).
    bool stop = false;
    const Interruption token([](void* flag) { return *static_cast<bool*>(flag); }, &stop,
                             std::chrono::seconds(0));
    EXPECT_EQ(denormalize_rows(rows, plain, true, &token).size(), rows.size());
    stop = true;
    EXPECT_THROW(denormalize_rows(rows, plain, true, &token), Interrupted);
}

TEST(PrepareData, RangesBeyondTheDoubleRange) {
    // Column 0 spans 2e308, past the largest double; its half is the scale's working part.
    const std::vector<double> data = {-1e308, 0, 1e308, 1, 0, 0.5};
    auto result = run({data, 3, 2, {0, 1, 0}});
    ASSERT_TRUE(result.ok());
    const PreparedData& p = result.value();
    EXPECT_TRUE(p.normalisation.scale.wide());
    EXPECT_EQ(p.normalisation.scale.half_range, 1e308);
    EXPECT_EQ(p.normalisation.center, (std::vector<double>{0, 0.5}));
    EXPECT_EQ(p.rows.points[0], -0.5f);
    EXPECT_EQ(p.rows.points[2], 0.5f);
    EXPECT_EQ(p.rows.points[4], 0.0f);
    for (std::size_t k = 0; k < p.rows.points.size(); ++k) {
        const double back = denormalize_value(p.rows.points[k], p.normalisation.center[k % 2], p.normalisation.scale);
        EXPECT_TRUE(std::isfinite(back)) << k;
        if (k % 2 == 0) {
            EXPECT_EQ(back, data[k]) << k;
        }
    }
}

TEST(PrepareData, LargeStridedInputMatchesContiguous) {
    // Enough rows for the scan and conversion to be split over the pool; signed zeros and
    // repeated extremes make the kept bound depend on the order in which rows are seen.
    const std::uint64_t n = 60000, d = 3;
    std::vector<double> rows(n * d);
    std::vector<std::int64_t> labels(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows[i * d] = (i % 2 == 0) ? 0.0 : -0.0;
        rows[i * d + 1] = static_cast<double>((i * 7919) % 1000) - 500.0;
        rows[i * d + 2] = static_cast<double>(i) * 1e-3;
        labels[i] = static_cast<std::int64_t>(i % 5) * 1000003;
    }
    std::vector<double> columns(n * d);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < d; ++j) columns[j * n + i] = rows[i * d + j];
    auto a = prepare_data(view_of(rows, n, d), encode_classes(labels), options());
    auto b = prepare_data(DataView<double>{columns.data(), n, d, 1, static_cast<std::int64_t>(n)},
                          encode_classes(labels), options());
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value().rows.points, b.value().rows.points);
    EXPECT_EQ(a.value().normalisation.center, b.value().normalisation.center);
    EXPECT_FALSE(std::signbit(a.value().normalisation.center[0]));  // +0.0 from row 0 is the first bound seen
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(a.value().rows.classes[i], i % 5) << i;
        const float expected = static_cast<float>((rows[i * d + 1] - a.value().normalisation.center[1]) /
                                                  a.value().normalisation.scale.range);
        ASSERT_EQ(a.value().rows.points[i * d + 1], expected) << i;
    }
}

// Converting and checking ten million rows takes a few hundred milliseconds: the pass stops
// between its blocks, and a token that never stops changes nothing.
TEST(PrepareData, TheLongPassChecksTheInterruption) {
    const std::uint64_t n = 600000;  // two blocks of one-column rows
    std::vector<double> column(n);
    std::vector<std::int64_t> labels(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        column[i] = static_cast<double>(i);
        labels[i] = static_cast<std::int64_t>(i % 3);
    }
    struct StopAt {
        int stop_at = 0;
        int calls = 0;
        static bool poll(void* self) {
            auto& p = *static_cast<StopAt*>(self);
            return ++p.calls >= p.stop_at && p.stop_at != 0;
        }
    };
    const auto prepare = [&](const Interruption* token) {
        return prepare_data(view_of(column, n, 1), encode_classes(labels), options(), token);
    };
    const PreparedData plain = prepare(nullptr).value();
    StopAt never;
    const Interruption quiet(&StopAt::poll, &never, std::chrono::seconds(0));
    const PreparedData checked = prepare(&quiet).value();
    EXPECT_EQ(checked.rows.points, plain.rows.points);
    EXPECT_EQ(checked.rows.classes, plain.rows.classes);
    EXPECT_GE(never.calls, 2);
    for (const int stop_at : {1, 2}) {
        StopAt stop{.stop_at = stop_at};
        const Interruption token(&StopAt::poll, &stop, std::chrono::seconds(0));
        EXPECT_THROW(prepare(&token), Interrupted);
    }
}

}  // namespace
}  // namespace vantrel
