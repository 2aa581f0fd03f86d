/*
 * Feeds small inputs with hand-computed answers to the data preparation step, then tests the
 * helpers that share its work. Most full-pipeline tests build a Call and pass it through run,
 * which turns it into a view plus a label pointer and length; the stride tests call prepare_data
 * directly because they need custom views. A result is either an error with an exact message or
 * prepared data, so tests assert ok() before they read either side. The later tests call label
 * encoding, row hashing, duplicate detection, tolerance scaling and the mapping back to input
 * units in isolation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "validation/prepare.hpp"

namespace vantrel {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Row-major contiguous view over a vector.
template <class T>
DataView<T> view_of(const std::vector<T>& values, std::uint64_t n, std::uint64_t d) {
    // Strides count elements, not bytes: d steps to the next row and 1 to the next column. The
    // view is built on the vector's own storage, so the vector must stay alive and unresized while
    // the view is in use.
    return DataView<T>{values.data(), n, d, static_cast<std::int64_t>(d), 1};
}

// Cases fill this by position, so the field order matters. Trailing fields left out of the braces
// keep the defaults, which are valid; a case has to spell out only the fields up to the one it
// varies.
struct Call {
    std::vector<double> data;
    std::uint64_t n;
    std::uint64_t d;
    std::vector<std::int64_t> labels;
    std::uint64_t query_count = 10;
    std::uint64_t max_iter = 100;
    double tol = 1e-6;
};

// The label count comes from the vector rather than from n, which lets a case pass labels whose
// length disagrees with the row count.
Expected<PreparedData> run(const Call& c) {
    return prepare_data(view_of(c.data, c.n, c.d), c.labels.data(), c.labels.size(),
                        c.query_count, c.max_iter, c.tol);
}

struct FailureCase {
    const char* name;
    Call call;
    const char* message;
};

// One more than the largest signed 32-bit integer. BIG itself must be refused, while BIG - 1 is
// accepted in AcceptsBoundaryParameters.
const std::uint64_t BIG = std::uint64_t{1} << 31;

// Several inputs break more than one rule, which pins the order of the checks: row count before
// label length, label length before max_iter and finiteness, and class count before finiteness.
// Reordering the checks in prepare_data changes which message comes out and fails those cases.
TEST(PrepareData, FailuresReportTheFirstFailingCheck) {
    // Valid on its own with labels 0 and 1, so in the parameter cases only the altered parameter
    // can cause the error.
    const std::vector<double> two_rows = {0, 0, 1, 1};
    const FailureCase cases[] = {
        {"no rows", {{}, 0, 2, {}}, "data must contain at least one row"},
        {"no rows beats short y", {{}, 0, 0, {1, 2}}, "data must contain at least one row"},
        {"no columns", {{}, 3, 0, {0, 1, 2}}, "data must contain at least one column"},
        {"short y", {{0, 0, 1, 1, 2, 2, 3, 3}, 4, 2, {0, 1, 0}}, "y has length 3 but data has 4 rows"},
        {"short y beats nan and max_iter",
         {{NaN, 0, 1, 1}, 2, 2, {0}, 10, 0, 1e-6},
         "y has length 1 but data has 2 rows"},
        {"zero queries", {two_rows, 2, 2, {0, 1}, 0}, "n_points must be greater than zero"},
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
        {"range overflows", {{-1e308, 0, 1e308, 1}, 2, 2, {0, 1}}, "data must contain at least two distinct points"},
        {"identical across classes",
         {{0, 0, 1, 1, 1, 1}, 3, 2, {0, 1, 2}},
         "points from different classes are identical after normalization"},
    };
    // The assertion on ok() leaves the whole test at the first input that is unexpectedly
    // accepted, because error() may be read only on a failure. A wrong message alone lets the loop
    // go on.
    for (const auto& c : cases) {
        const auto result = run(c.call);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
}

TEST(PrepareData, AcceptsBoundaryParameters) {
    const std::vector<double> two_rows = {0, 0, 1, 1};
    // Negative zero compares equal to zero, so it passes the non-negative check, unlike the tiny
    // -1e-310 above. The value 1e300 is far beyond float range but still finite, so it is accepted
    // too.
    for (double tol : {0.0, -0.0, 1e300}) {
        EXPECT_TRUE(run({two_rows, 2, 2, {0, 1}, 10, 1, tol}).ok()) << tol;
    }
    EXPECT_TRUE(run({two_rows, 2, 2, {0, 1}, BIG - 1, 1, 0.0}).ok());
    // A single column is enough, and so are two classes with one of them repeated.
    EXPECT_TRUE(run({{0, 1, 2}, 3, 1, {5, 5, 7}}).ok());
}

// The columns span 2 and 4, and the larger span becomes the one scale shared by both. Row 0 gives
// (0 - 1) / 4 = -0.25 and (0 - 2) / 4 = -0.5. The tolerance is divided by the scale squared, hence
// 16.
TEST(PrepareData, WorkedExample) {
    const auto result = run({{0, 0, 2, 4}, 2, 2, {7, -5}, 10, 100, 1e-6});
    ASSERT_TRUE(result.ok());
    const PreparedData& p = result.value();
    EXPECT_EQ(p.center, (std::vector<double>{1, 2}));
    EXPECT_EQ(p.scale, 4.0);
    EXPECT_EQ(p.points, (std::vector<float>{-0.25f, -0.5f, 0.25f, 0.5f}));
    EXPECT_EQ(p.classes, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(p.n, 2u);
    EXPECT_EQ(p.d, 2u);
    EXPECT_EQ(p.scaled_tol, static_cast<float>(1e-6 / 16));
}

TEST(PrepareData, ConstantColumnBecomesZeros) {
    auto result = run({{3, 0, 3, 5, 3, 10}, 3, 2, {0, 1, 0}});
    ASSERT_TRUE(result.ok());
    const auto& pts = result.value().points;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pts[i * 2], 0.0f);
    EXPECT_EQ(pts[1], -0.5f);
    EXPECT_EQ(pts[5], 0.5f);
}

TEST(PrepareData, StridedAndSinglePrecisionViewsGiveTheSameResult) {
    // Columns-major storage of [[0, 1.5], [2, -3], [4, 7.25]] read through a transposed view.
    const std::vector<double> column_major = {0, 2, 4, 1.5, -3, 7.25};
    const std::vector<double> row_major = {0, 1.5, 2, -3, 4, 7.25};
    // All six values are exact in single precision, so the float input can be required to match
    // the double input exactly.
    const std::vector<float> row_major_f(row_major.begin(), row_major.end());
    const std::vector<std::int64_t> labels = {0, 1, 0};
    // Rows reversed: base at the last row, negative row stride.
    const std::vector<double> reversed = {4, 7.25, 2, -3, 0, 1.5};

    auto a = prepare_data(view_of(row_major, 3, 2), labels.data(), 3, 5, 10, 1e-6);
    // Element (i, j) sits at i * 1 + j * 3, so (1, 1) reads index 4, which is -3.
    auto b = prepare_data(DataView<double>{column_major.data(), 3, 2, 1, 3}, labels.data(), 3, 5, 10, 1e-6);
    auto c = prepare_data(view_of(row_major_f, 3, 2), labels.data(), 3, 5, 10, 1e-6);
    // Row 0 starts at index 4 and each later row two elements earlier, so row 2 starts at index 0
    // and no read falls before the buffer.
    auto e = prepare_data(DataView<double>{reversed.data() + 4, 3, 2, -2, 1}, labels.data(), 3, 5, 10, 1e-6);
    for (auto* other : {&b, &c, &e}) {
        ASSERT_TRUE(other->ok());
        EXPECT_EQ(other->value().points, a.value().points);
        EXPECT_EQ(other->value().center, a.value().center);
        EXPECT_EQ(other->value().scale, a.value().scale);
        EXPECT_EQ(other->value().classes, a.value().classes);
        EXPECT_EQ(other->value().scaled_tol, a.value().scaled_tol);
    }
}

TEST(PrepareData, ZeroStrideRepeatsOneRow) {
    // Every row is the same two values: all rows equal, so no distinct points.
    const std::vector<double> row = {1, 2};
    // A row stride of 0 lets four rows be read from two stored values. The temporary label vector
    // lives until the end of this full expression, which covers the call.
    auto result = prepare_data(DataView<double>{row.data(), 4, 2, 0, 1},
                               std::vector<std::int64_t>{0, 1, 0, 1}.data(), 4, 5, 10, 1e-6);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "data must contain at least two distinct points");
}

// Codes follow the order of first appearance, not numeric order: in 3, 1, 3, 2 the label 3 takes
// 0, 1 takes 1 and 2 takes 2. Negative labels and both ends of the 64-bit range are ordinary
// labels.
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
    };
    for (const auto& c : cases) EXPECT_EQ(encode_classes(c.labels), c.classes);
}

// The two zeros have different bit patterns but compare equal, so hashing raw bits would give
// equal rows different keys and duplicate detection could miss them.
TEST(RowKey, IsFnv1aOverWordsWithBothZerosAlike) {
    const float a[] = {0.0f, 1.0f};
    const float b[] = {-0.0f, 1.0f};
    EXPECT_EQ(row_key(a, 2), row_key(b, 2));
    // One word: (basis ^ w) * prime, with w the float's bit pattern.
    const float one[] = {1.0f};
    EXPECT_EQ(row_key(one, 1), (14695981039346656037ULL ^ 0x3f800000ULL) * 1099511628211ULL);
    // With no words to mix in, the key is the untouched starting basis.
    EXPECT_EQ(row_key(a, 0), 14695981039346656037ULL);
}

TEST(RowKey, BatchedKeysMatchOneByOne) {
    // 7 rows: one group of four and a remainder of three.
    std::vector<float> pts(7 * 3);
    // Negative zeros land at k = 0, 4, 8, 12, 16 and 20, which puts one in each column both within
    // the group of four and within the remainder, so both paths must treat signed zeros alike.
    for (std::size_t k = 0; k < pts.size(); ++k) pts[k] = k % 4 == 0 ? -0.0f : 0.1f * float(k);
    std::vector<std::uint64_t> keys(7);
    row_keys(pts.data(), 7, 3, keys.data());
    for (std::uint64_t i = 0; i < 7; ++i) EXPECT_EQ(keys[i], row_key(pts.data() + i * 3, 3)) << i;
}

// A returned value means failure and an empty one means success. Equal rows are an error only when
// their classes differ.
TEST(CheckIdenticalPoints, SignedZerosAndDuplicates) {
    // Rows 1 and 2 differ only in the sign of a zero.
    const std::vector<float> pts = {0.5f, 0.5f, 1.0f, 0.0f, 1.0f, -0.0f};
    const std::vector<std::uint32_t> different = {0, 1, 2};
    const std::vector<std::uint32_t> same = {0, 1, 1};
    const auto bad = check_identical_points(pts, 3, 2, different);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message, "points from different classes are identical after normalization");
    EXPECT_FALSE(check_identical_points(pts, 3, 2, same).has_value());
}

// Every row hashes alike, so every lookup after the first probes past colliding keys.
void constant_key(const float*, std::uint64_t n, std::uint64_t, std::uint64_t* keys) {
    for (std::uint64_t i = 0; i < n; ++i) keys[i] = 42;
}
// Rows 0 and 1 share a key; rows from 2 on start at the key that row 1 was moved to.
void stepped_key(const float* points, std::uint64_t n, std::uint64_t d, std::uint64_t* keys) {
    for (std::uint64_t i = 0; i < n; ++i)
        keys[i] = 42 + (points[i * d] >= 2.0f ? 0x9E3779B97F4A7C15ULL : 0);
}

TEST(CheckIdenticalPoints, SharedKeyDifferentContent) {
    // Rows 2 and 3 are equal; every other pair of rows differs.
    const std::vector<float> pts = {0, 0, 1, 0, 2, 0, 2, 0, 3, 0};
    // Equal keys must not be taken for equal rows. In the failing cases row 3 has the class of row
    // 1 or row 0, which are different points, so the clash shows only if row 3 is compared with
    // its true twin, row 2.
    const struct {
        detail::RowKeysFn key;
        std::vector<std::uint32_t> classes;
        bool fails;
    } cases[] = {
        {constant_key, {0, 1, 2, 2, 1}, false},
        {stepped_key, {0, 1, 2, 2, 1}, false},
        {constant_key, {0, 1, 2, 1, 1}, true},
        {stepped_key, {0, 1, 2, 0, 1}, true},
    };
    for (const auto& c : cases) {
        const auto status = detail::check_identical_points_keyed(pts, 5, 2, c.classes, c.key);
        EXPECT_EQ(status.has_value(), c.fails);
    }
}

// The last two rows differ by 1e-12 in double, but the scale is 1 and floats near these values are
// spaced well over 1e-9 apart, so both rows round to the same point. The duplicate check therefore
// has to look at the converted values.
TEST(PrepareData, ValuesBelowSinglePrecisionResolution) {
    const std::vector<double> data = {0.0, 0.0, 1.0, 0.5, 1.0 + 1e-12, 0.5};
    auto cross = run({data, 3, 2, {0, 1, 2}});
    ASSERT_FALSE(cross.ok());
    EXPECT_EQ(cross.error().message, "points from different classes are identical after normalization");
    auto same = run({data, 3, 2, {0, 1, 1}});
    ASSERT_TRUE(same.ok());
    // Duplicates within a class are kept: three rows of two values, not merged into two rows.
    EXPECT_EQ(same.value().points.size(), 6u);
    EXPECT_EQ(same.value().classes, (std::vector<std::uint32_t>{0, 1, 1}));
}

// The result is tol / scale², so 1e-6 with scale 2 gives 2.5e-7. With 1e300 and 1e-10 the quotient
// would be 1e320, beyond even double range, and is held at the largest float. In the last case the
// squared scale itself underflows to zero, and the result must still be finite.
TEST(ScaledTol, ConvertsAndClamps) {
    EXPECT_EQ(scaled_tol(0.0, 3.0), 0.0f);
    EXPECT_EQ(scaled_tol(-0.0, 3.0), 0.0f);
    EXPECT_NEAR(scaled_tol(1e-6, 2.0), 2.5e-7f, 1e-13f);
    EXPECT_EQ(scaled_tol(1e300, 1e-10), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isfinite(scaled_tol(1e300, 1e-300)));
}

TEST(DenormalizePoint, MapsBack) {
    const std::vector<double> center = {1, -3};
    EXPECT_EQ(denormalize_point(std::vector<float>{0.25f, -0.5f}, center, 2.0),
              (std::vector<float>{1.5f, -4.0f}));
    // Round trip of a prepared row lands on the input row up to single-precision rounding.
    auto result = run({{10, 20, 30, 60}, 2, 2, {0, 1}});
    ASSERT_TRUE(result.ok());
    const auto& p = result.value();
    // Skips the first row's two values to take the second row, (0.25, 0.5). With centre (20, 40)
    // and scale 40 it maps back to exactly (30, 60).
    const auto back = denormalize_point(std::span<const float>(p.points).subspan(2, 2), p.center, p.scale);
    EXPECT_EQ(back, (std::vector<float>{30.0f, 60.0f}));
}

}  // namespace
}  // namespace vantrel
