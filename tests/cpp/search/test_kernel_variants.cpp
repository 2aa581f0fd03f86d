#include "search/kernel_variant.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "search/fused_scan.hpp"
#include "search/kd_tree.hpp"
#include "search/search.hpp"

namespace vantrel {
namespace {

constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

// Each variant of this build, as a test of its own: skipped, by name, where the processor
// lacks it.
class EachCopy : public testing::TestWithParam<const KernelVariant*> {
protected:
    const KernelVariant& variant() {
        return *GetParam();
    }
    void SetUp() override {
        if (!GetParam()->runs_here()) GTEST_SKIP() << "this processor lacks kernel variant " << GetParam()->name;
    }
};

// (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: q . x is 2^-24 with a fused multiply-add and 0 with a
// product rounded on its own. A row scoring exactly its query's bound must be looked at, so a
// variant that rounds twice misses it.
const float Q[2] = {-1.0f, 1.0f + 0x1p-12f};
const float X[2] = {1.0f + 0x1p-11f, 1.0f + 0x1p-12f};
constexpr float X_SCORE = 0x1p-24f;

// Rows: decoys far from the query (scores far below the bound), with X at row `at`; X's
// half norm is taken as 0, so that its score is q . x.
std::vector<float> rows_with_x_at(std::uint64_t count, std::uint64_t at) {
    std::vector<float> data;
    for (std::uint64_t j = 0; j < count; ++j) {
        data.push_back(j == at ? X[0] : 4.0f);
        data.push_back(j == at ? X[1] : -4.0f);
    }
    return data;
}

std::vector<float> half_norms_with_x_at(std::uint64_t count, std::uint64_t at) {
    std::vector<float> h(count, 16.0f);
    h[at] = 0.0f;
    return h;
}

TEST_P(EachCopy, FusedScanFindsARowThatScoresExactlyTheBound) {
    // X at every row position (register blocks and the rows after them), the query in
    // every lane of a group.
    const std::uint64_t width = variant().group, count = 13;
    for (std::uint64_t at = 0; at < count; ++at) {
        const std::vector<float> data = rows_with_x_at(count, at);
        const std::vector<float> h = half_norms_with_x_at(count, at);
        std::vector<std::uint32_t> rows(count);
        for (std::uint32_t j = 0; j < count; ++j) rows[j] = j;
        for (std::uint64_t lane = 0; lane < width; ++lane) {
            SCOPED_TRACE(testing::Message() << "row " << at << ", lane " << lane);
            std::vector<float> queries(2 * width, 0.0f);
            queries[lane] = Q[0];
            queries[width + lane] = Q[1];
            std::vector<float> bounds(width, NOT_A_NUMBER);
            bounds[lane] = X_SCORE;
            std::vector<ClassNearest> nearest(width);
            fused_scan(variant(), data.data(), 2, h.data(), rows.data(), count,
                       FusedBlock{queries.data(), width, bounds.data(), nearest.data()});
            ASSERT_EQ(nearest[lane].index, at);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(nearest[lane].score), std::bit_cast<std::uint32_t>(X_SCORE));
            for (std::uint64_t t = 0; t < width; ++t)
                if (t != lane) {
                    ASSERT_EQ(nearest[t].index, ClassNearest{}.index) << "pad lane " << t;
                }
        }
    }
}

TEST_P(EachCopy, LeafScanFindsARowThatScoresExactlyTheFloor) {
    const std::uint64_t count = 5;
    for (std::uint64_t at = 0; at < count; ++at) {
        SCOPED_TRACE(testing::Message() << "row " << at);
        // Leaves hold rows in any order, their values in leaf order: row `at` at position
        // count - 1 - at.
        const std::uint32_t rows[count] = {4, 3, 2, 1, 0};
        const std::vector<float> data = rows_with_x_at(count, count - 1 - at);
        const std::vector<float> h = half_norms_with_x_at(count, count - 1 - at);
        ClassNearest nearest{.floor = X_SCORE};
        const float bar = variant().trees[1].leaf_scan(data.data(), h.data(), rows, 0, count, Q, nearest.bar(), nearest);
        EXPECT_EQ(nearest.index, at);
        EXPECT_EQ(bar, nearest.bar());
        EXPECT_EQ(nearest.score, X_SCORE);
        // A floor above it leaves nothing.
        ClassNearest none{.floor = 0x1p-23f};
        variant().trees[1].leaf_scan(data.data(), h.data(), rows, 0, count, Q, none.bar(), none);
        EXPECT_EQ(none.index, ClassNearest{}.index);
    }
}

// The scan at any column count: the leaf scan's rows at 2 columns and at 19 (the two values,
// then zeros, which add nothing to a score); without half norms it works out the values
// half_squared_norms gives.
TEST_P(EachCopy, RowScanFindsARowThatScoresExactlyTheFloor) {
    const std::uint64_t count = 5;
    const std::uint32_t rows[count] = {4, 3, 2, 1, 0};
    for (const std::uint64_t d : {std::uint64_t{2}, std::uint64_t{19}}) {
        std::vector<float> query(d, 0.0f);
        std::copy_n(Q, 2, query.data());
        for (std::uint64_t at = 0; at < count; ++at) {
            SCOPED_TRACE(testing::Message() << "d " << d << ", row " << at);
            const std::vector<float> two = rows_with_x_at(count, count - 1 - at);
            std::vector<float> data(count * d, 0.0f);
            for (std::uint64_t i = 0; i < count; ++i) std::copy_n(two.data() + 2 * i, 2, data.data() + i * d);
            const std::vector<float> h = half_norms_with_x_at(count, count - 1 - at);
            ClassNearest nearest{.floor = X_SCORE};
            const float bar = variant().row_scan(data.data(), d, h.data(), rows, 0, count, query.data(),
                                                 nearest.bar(), nearest);
            EXPECT_EQ(nearest.index, at);
            EXPECT_EQ(bar, nearest.bar());
            EXPECT_EQ(nearest.score, X_SCORE);
            ClassNearest none{.floor = 0x1p-23f};
            variant().row_scan(data.data(), d, h.data(), rows, 0, count, query.data(), none.bar(), none);
            EXPECT_EQ(none.index, ClassNearest{}.index);
            // Half norms worked out: as given by half_squared_norms.
            const std::vector<float> exact = half_squared_norms(data, count, d);
            ClassNearest given, worked;
            variant().row_scan(data.data(), d, exact.data(), rows, 0, count, query.data(), given.bar(), given);
            variant().row_scan(data.data(), d, nullptr, rows, 0, count, query.data(), worked.bar(), worked);
            EXPECT_EQ(worked.index, given.index);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(worked.score), std::bit_cast<std::uint32_t>(given.score));
        }
    }
}

// Rows of d columns in three classes, grouped by class; values on a coarse grid, so that
// many rows tie with others and with box bounds, and a few far out.
struct TreeRows {
    std::uint64_t n, d;
    std::vector<float> points;
    std::vector<std::uint32_t> classes, order, offsets;
    std::vector<float> half;
    SearchData data() const {
        return SearchData{.n = n, .d = d, .points = points, .classes = classes, .half_norms = half};
    }
};

TreeRows tree_rows(std::uint64_t n, std::uint64_t d, bool with_half) {
    TreeRows r{.n = n, .d = d, .points = {}, .classes = {}, .order = {}, .offsets = {0, 0, 0, 0}, .half = {}};
    std::mt19937 rng(static_cast<unsigned>(17 * d + n));
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint32_t c = static_cast<std::uint32_t>(rng() % 3);
        for (std::uint64_t k = 0; k < d; ++k)
            r.points.push_back(j % 97 == 0 ? 40.0f * static_cast<float>(c + 1)
                                           : 0.25f * static_cast<float>(static_cast<int>(rng() % 17) - 8) + static_cast<float>(c));
        r.classes.push_back(c);
        ++r.offsets[c + 1];
    }
    for (int c = 0; c < 3; ++c) r.offsets[c + 1] += r.offsets[c];
    for (std::uint32_t c = 0; c < 3; ++c)
        for (std::uint32_t j = 0; j < n; ++j)
            if (r.classes[j] == c) r.order.push_back(j);
    if (with_half) r.half = half_squared_norms(r.points, n, d);
    return r;
}

// Queries of d values: on the rows' grid and between, one far out, one NaN.
std::vector<float> tree_queries(std::uint64_t d) {
    std::vector<float> q;
    std::mt19937 rng(static_cast<unsigned>(d));
    for (int t = 0; t < 60; ++t)
        for (std::uint64_t k = 0; k < d; ++k)
            q.push_back(0.125f * static_cast<float>(static_cast<int>(rng() % 41) - 12));
    for (std::uint64_t k = 0; k < d; ++k) q.push_back(k == 0 ? 3e3f : 1.0f);
    for (std::uint64_t k = 0; k < d; ++k) q.push_back(k == d - 1 ? NOT_A_NUMBER : 0.5f);
    return q;
}

void expect_same_nearest(const ClassNearest& got, const ClassNearest& want) {
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.score), std::bit_cast<std::uint32_t>(want.score));
    EXPECT_EQ(got.row, want.row);
}

// Every column count of the trees, with half norms kept and worked out by the leaves.
TEST_P(EachCopy, TreeSearchesGiveThePortableCopysRows) {
    const KernelVariant& portable = *kernel_variants().front();
    for (std::uint64_t d = 1; d <= TREE_MAX_D; ++d) {
        for (bool with_half : {true, false}) {
            SCOPED_TRACE(testing::Message() << d << " columns" << (with_half ? "" : ", half norms worked out"));
            TreeRows r = tree_rows(2500, d, with_half);
            const double largest = largest_half_norm(r.points, r.n, d, false);
            std::vector<std::uint32_t> order = r.order;
            const KdForest forest = KdForest::copying(r.data(), order, r.offsets, {.kernels = portable});
            // One tree over all three classes, built alike for either copy (the trees do not
            // depend on it), each searching with its own.
            const std::uint32_t whole[2] = {0, static_cast<std::uint32_t>(r.n)};
            std::vector<std::uint32_t> mixed_order = r.order, other_order = r.order;
            KdForest mixed = KdForest::copying(r.data(), mixed_order, whole, {.kernels = portable});
            KdForest other = KdForest::copying(r.data(), other_order, whole, {.kernels = variant()});
            ASSERT_EQ(mixed_order, other_order);
            std::vector<std::uint8_t> class_at(r.n);
            for (std::uint64_t i = 0; i < r.n; ++i) class_at[i] = static_cast<std::uint8_t>(r.classes[mixed_order[i]]);
            mixed.mark_classes(class_at, false);
            other.mark_classes(class_at, false);
            const std::vector<float> queries = tree_queries(d);
            for (std::uint64_t t = 0; t < queries.size() / d; ++t) {
                SCOPED_TRACE(testing::Message() << "query " << t);
                const float* q = queries.data() + t * d;
                const double margin = ranking_margin(q, d, largest);
                ClassNearest got[3], want[3], got_all[3], want_all[3];
                for (std::uint32_t c = 0; c < 3; ++c) {
                    got[c].margin = want[c].margin = got_all[c].margin = want_all[c].margin = margin;
                    // Without the class's middle row, as a leave-one-out search asks.
                    const std::uint32_t skip = (r.offsets[c] + r.offsets[c + 1]) / 2;
                    const TreeView view{.points = forest.points(),
                                        .half_norms = forest.half_norms().empty() ? nullptr : forest.half_norms().data(),
                                        .rows = order.data(),
                                        .nodes = forest.nodes(c).data(),
                                        .boxes = forest.boxes(c).data(),
                                        .classes = nullptr,
                                        .node_classes = nullptr};
                    variant().trees[d - 1].search(view, q, got[c], skip);
                    portable.trees[d - 1].search(view, q, want[c], skip);
                    expect_same_nearest(got[c], want[c]);
                }
                other.search_mixed(q, got_all);
                mixed.search_mixed(q, want_all);
                for (std::uint32_t c = 0; c < 3; ++c) {
                    SCOPED_TRACE(testing::Message() << "mixed tree, class " << c);
                    EXPECT_EQ(got_all[c].index, want_all[c].index);
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(got_all[c].score), std::bit_cast<std::uint32_t>(want_all[c].score));
                }
            }
            // The queries found rows: a search that prunes everything would pass the above.
            ClassNearest any;
            forest.search(0, queries.data(), any);
            EXPECT_NE(any.row, nullptr);
        }
    }
}

// Widths around the copies' steps of four columns, with NaN, both zeros and infinities among
// the values: each copy keeps the portable copy's bounds bit for bit.
TEST_P(EachCopy, FoldBoundsGiveThePortableCopysBounds) {
    const KernelVariant& portable = *kernel_variants().front();
    const float specials[] = {NOT_A_NUMBER, 0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1.5f, -2.25f};
    for (std::uint64_t d : {1, 3, 4, 5, 8, 9, 16, 19, 33}) {
        SCOPED_TRACE(testing::Message() << d << " columns");
        const std::uint64_t n = 41;
        std::vector<float> data;
        std::mt19937 rng(static_cast<unsigned>(d));
        for (std::uint64_t v = 0; v < n * d; ++v)
            data.push_back(rng() % 3 == 0 ? specials[rng() % 7] : static_cast<float>(static_cast<int>(rng() % 9) - 4));
        // Bounds that start from zeros of the other sign too, as a later chunk's fold does.
        std::vector<float> lo(d, std::numeric_limits<float>::infinity()), hi(d, -std::numeric_limits<float>::infinity());
        lo[0] = -0.0f;
        hi[d - 1] = 0.0f;
        std::vector<float> want_lo = lo, want_hi = hi;
        variant().fold_bounds(data.data(), d, 2, n, lo.data(), hi.data());
        portable.fold_bounds(data.data(), d, 2, n, want_lo.data(), want_hi.data());
        for (std::uint64_t j = 0; j < d; ++j) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(lo[j]), std::bit_cast<std::uint32_t>(want_lo[j])) << "column " << j;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(hi[j]), std::bit_cast<std::uint32_t>(want_hi[j])) << "column " << j;
        }
    }
    // The tree builder's records: the same values as 4 q columns from infinite bounds.
    for (int q = 1; q <= RECORD_QUADS; ++q) {
        SCOPED_TRACE(testing::Message() << "records of " << 4 * q << " floats");
        std::vector<float> records;
        std::mt19937 rng(static_cast<unsigned>(q));
        for (int v = 0; v < 37 * 4 * q; ++v)
            records.push_back(rng() % 3 == 0 ? specials[rng() % 7] : static_cast<float>(static_cast<int>(rng() % 9) - 4));
        float lo[4 * RECORD_QUADS], hi[4 * RECORD_QUADS];
        std::vector<float> want_lo(4 * q, std::numeric_limits<float>::infinity()),
            want_hi(4 * q, -std::numeric_limits<float>::infinity());
        variant().record_bounds[q - 1](records.data(), 37, lo, hi);
        portable.fold_bounds(records.data(), 4 * q, 0, 37, want_lo.data(), want_hi.data());
        for (int j = 0; j < 4 * q; ++j) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(lo[j]), std::bit_cast<std::uint32_t>(want_lo[j])) << "column " << j;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(hi[j]), std::bit_cast<std::uint32_t>(want_hi[j])) << "column " << j;
        }
    }
    // The portable copy by the rule itself, on a column of zeros of both signs and a NaN.
    const float column[4] = {-0.0f, NOT_A_NUMBER, 0.0f, -3.0f};
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    portable.fold_bounds(column, 1, 0, 3, &lo, &hi);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(lo), std::bit_cast<std::uint32_t>(-0.0f));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(hi), std::bit_cast<std::uint32_t>(-0.0f));
    portable.fold_bounds(column, 1, 3, 4, &lo, &hi);
    EXPECT_EQ(lo, -3.0f);
}

// The preparation's passes over contiguous rows, doubles and floats, at widths on either
// side of the copies' special cases (two to four columns) and with a row stride beyond the
// row: bounds and converted values bit for bit the portable copy's, and the same verdict on
// values that are not finite.
TEST_P(EachCopy, PackedRowsGiveThePortableCopysValues) {
    const PackedRows& mine = variant().packed;
    const PackedRows& want = kernel_variants().front()->packed;
    for (std::uint64_t d : {1, 2, 3, 4, 5, 6, 7}) {
        for (int bad : {0, 1, 2}) {  // all finite; one infinity; one NaN
            SCOPED_TRACE(testing::Message() << d << " columns, case " << bad);
            const std::uint64_t n = 29, stride = d + 1;
            std::vector<double> doubles;
            std::mt19937 rng(static_cast<unsigned>(7 * d + bad));
            for (std::uint64_t v = 0; v < n * stride; ++v)
                doubles.push_back(rng() % 5 == 0 ? (rng() % 2 ? 0.0 : -0.0) : std::ldexp(static_cast<double>(rng() % 4001) - 2000.0, -7));
            if (bad == 1) doubles[3 * stride + d - 1] = std::numeric_limits<double>::infinity();
            if (bad == 2) doubles[7 * stride] = std::numeric_limits<double>::quiet_NaN();
            const std::vector<float> floats(doubles.begin(), doubles.end());
            const auto stride_of = static_cast<std::int64_t>(stride);
            std::vector<double> lo(d, std::numeric_limits<double>::infinity()), hi(d, -std::numeric_limits<double>::infinity());
            std::vector<double> lo_want = lo, hi_want = hi, lo_f = lo, hi_f = hi, lo_f_want = lo, hi_f_want = hi;
            EXPECT_EQ(mine.bound_doubles(doubles.data(), stride_of, n, d, lo.data(), hi.data()),
                      want.bound_doubles(doubles.data(), stride_of, n, d, lo_want.data(), hi_want.data()));
            EXPECT_EQ(mine.bound_floats(floats.data(), stride_of, n, d, lo_f.data(), hi_f.data()),
                      want.bound_floats(floats.data(), stride_of, n, d, lo_f_want.data(), hi_f_want.data()));
            EXPECT_EQ(want.bound_doubles(doubles.data(), stride_of, n, d, lo_want.data(), hi_want.data()), bad == 0);
            if (bad == 0)
                for (std::uint64_t j = 0; j < d; ++j) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(lo[j]), std::bit_cast<std::uint64_t>(lo_want[j])) << j;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(hi[j]), std::bit_cast<std::uint64_t>(hi_want[j])) << j;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(lo_f[j]), std::bit_cast<std::uint64_t>(lo_f_want[j])) << j;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(hi_f[j]), std::bit_cast<std::uint64_t>(hi_f_want[j])) << j;
                }
            if (bad != 0) continue;
            std::vector<double> center(d);
            for (std::uint64_t j = 0; j < d; ++j) center[j] = 0.5 * lo_want[j] + 0.5 * hi_want[j];
            for (int wide : {0, 1}) {
                std::vector<float> got(n * d), expected(n * d), got_f(n * d), expected_f(n * d);
                mine.convert_doubles[wide](doubles.data(), stride_of, n, d, center.data(), 3.0, got.data());
                want.convert_doubles[wide](doubles.data(), stride_of, n, d, center.data(), 3.0, expected.data());
                mine.convert_floats[wide](floats.data(), stride_of, n, d, center.data(), 3.0, got_f.data());
                want.convert_floats[wide](floats.data(), stride_of, n, d, center.data(), 3.0, expected_f.data());
                EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0) << "wide " << wide;
                EXPECT_EQ(std::memcmp(got_f.data(), expected_f.data(), got_f.size() * sizeof(float)), 0) << "wide " << wide;
                // The portable copy by the rule itself, at one value.
                const double offset = (doubles[stride] - center[0]) * (wide ? 0.5 : 1.0);
                EXPECT_EQ(expected[d], static_cast<float>(offset / 3.0));
            }
        }
    }
}

// The identity check's steps: a group's empty and tagged slots (tags at several shifts, a
// slot whose tag matches but which is empty), and NH sums of rows with zeros of both signs,
// bit for bit the portable copy's; the portable copy by the rule itself at one slot and step.
TEST_P(EachCopy, IdentityStepsGiveThePortableCopysBits) {
    const IdentitySteps& mine = variant().identity;
    const IdentitySteps& want = kernel_variants().front()->identity;
    alignas(64) std::uint32_t group[16];
    std::mt19937 rng(5);
    for (unsigned index_bits : {1u, 7u, 20u, 31u}) {
        for (int round = 0; round < 20; ++round) {
            const std::uint32_t tag = rng() % 3;
            for (std::uint32_t& slot : group)
                slot = rng() % 4 == 0 ? 0u : (static_cast<std::uint32_t>(rng() % 3) << index_bits) | (rng() % (1u << index_bits) + (index_bits == 31 ? 0u : 1u));
            EXPECT_EQ(mine.group_masks(group, tag, index_bits), want.group_masks(group, tag, index_bits))
                << index_bits << " index bits, round " << round;
        }
    }
    for (std::uint32_t& slot : group) slot = 0;
    group[3] = (2u << 7) | 5u;
    EXPECT_EQ(want.group_masks(group, 2, 7), (std::uint64_t{1} << 35) | (0xFFFFu & ~(1u << 3)));
    EXPECT_EQ(want.group_masks(group, 0, 7), 0xFFFFu & ~(1u << 3));  // empty slots carry tag 0
    std::vector<std::uint64_t> keys(32);
    for (std::uint64_t& k : keys) k = (std::uint64_t{rng()} << 32) | rng();
    std::vector<float> values(64);
    for (float& v : values) v = rng() % 4 == 0 ? (rng() % 2 ? 0.0f : -0.0f) : static_cast<float>(rng() % 1000) * 0.37f;
    for (std::uint64_t steps : {0, 1, 2, 5, 16})
        EXPECT_EQ(mine.nh_steps(values.data(), keys.data(), steps), want.nh_steps(values.data(), keys.data(), steps))
            << steps << " steps";
    // Whole rows' hashes at every width of one block, through the steps and the words after.
    for (std::uint64_t d : {1, 2, 3, 4, 5, 8, 9, 31, 64}) {
        std::vector<std::uint64_t> got(3), expected(3);
        mine.nh_rows(values.data(), d, 64 / d < 3 ? 1 : 3, keys.data(), 99, got.data());
        want.nh_rows(values.data(), d, 64 / d < 3 ? 1 : 3, keys.data(), 99, expected.data());
        EXPECT_EQ(got, expected) << d << " columns";
    }
    // A table of four groups filled from a run with repeated rows (either zero alike), one of
    // them in another class: each copy stores the same slots and stops at the same entry.
    const float rows[] = {1, 2, 3, 4, -0.0f, 5, 1, 2, 0.0f, 5, 7, 7, 3, 4};  // 7 rows of 2
    const std::uint32_t row_classes[] = {0, 0, 0, 0, 1, 0, 0};
    constexpr std::uint64_t A = 0x0123456789ABCDEFull, B = 0x1111222233334444ull, C = 0x5555666677778888ull,
                            D = 0x9999AAAABBBBCCCCull;
    const std::uint64_t row_hashes[] = {A, B, C, A, C, D, B};  // equal rows hash alike
    const std::uint32_t order[] = {0, 1, 2, 3, 4, 5, 6};
    const IdentityRun run{.hashes = row_hashes, .rows = order, .first_row = 0, .points = rows, .d = 2, .classes = row_classes};
    for (std::uint32_t classes_differ : {0u, 1u}) {
        std::vector<std::uint32_t> run_classes(row_classes, row_classes + 7);
        if (!classes_differ) run_classes[4] = 0;
        const IdentityRun this_run{.hashes = run.hashes, .rows = run.rows, .first_row = 0, .points = rows, .d = 2,
                                   .classes = run_classes.data()};
        alignas(64) std::uint32_t slots_got[64] = {}, slots_want[64] = {};
        IdentityTable table_got{.first = slots_got, .capacity = 64, .groups = 4, .stored = 0, .index_bits = 3};
        IdentityTable table_want = table_got;
        table_want.first = slots_want;
        bool clash_got = false, clash_want = false;
        const std::uint32_t stop_got = mine.insert_rows(table_got, this_run, 0, 7, clash_got);
        const std::uint32_t stop_want = want.insert_rows(table_want, this_run, 0, 7, clash_want);
        EXPECT_EQ(stop_got, stop_want);
        EXPECT_EQ(clash_got, clash_want);
        EXPECT_EQ(table_got.stored, table_want.stored);
        EXPECT_EQ(std::memcmp(slots_got, slots_want, sizeof slots_got), 0);
        // The portable copy by the rule: rows 3 and 6 repeat rows 0 and 1, row 4 repeats row 2
        // (-0.0 == 0.0), in another class where they differ.
        EXPECT_EQ(stop_want, classes_differ ? 4u : 7u);
        EXPECT_EQ(clash_want, classes_differ == 1);
        EXPECT_EQ(table_want.stored, classes_differ ? 3u : 4u);
    }
    const float one[4] = {-0.0f, 1.0f, 2.0f, -0.0f};
    const std::uint64_t k2[2] = {(std::uint64_t{7} << 32) | 3u, (std::uint64_t{11} << 32) | 5u};
    const std::uint64_t expected = std::uint64_t{3} * (std::bit_cast<std::uint32_t>(1.0f) + 7u) +
                                   std::uint64_t{std::bit_cast<std::uint32_t>(2.0f) + 5u} * 11u;
    EXPECT_EQ(want.nh_steps(one, k2, 1), expected);
}

TEST_P(EachCopy, PartialGroupIsAFault) {
    if (variant().group == 1) GTEST_SKIP() << variant().name << " has no partial groups";
    std::vector<float> queries(variant().group, 0.0f), bounds(variant().group, 0.0f);
    std::vector<ClassNearest> nearest(variant().group);
    const float row[1] = {1.0f}, h[1] = {0.5f};
    const std::uint32_t rows[1] = {0};
    EXPECT_THROW(fused_scan(variant(), row, 1, h, rows, 1,
                            FusedBlock{queries.data(), variant().group - 1, bounds.data(), nearest.data()}),
                 Fault);
}

// A prescreen's rounded values lie within the bounds it gives: |x - x'| <= error and |x|,
// |x'| <= norm (x' = step * byte, in double), bytes in range, columns past d neutral; rows of
// very different sizes, zeros, a huge value and one not finite (which rules nothing out).
TEST_P(EachCopy, PrescreenRoundsWithinItsBounds) {
    const Prescreen& prescreen = variant().prescreen;
    if (prescreen.most_d == 0) GTEST_SKIP() << variant().name << " has no prescreen";
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto within = [](double miss, double bound) { return miss <= bound; };
    for (std::uint64_t d : {prescreen.least_d, std::uint64_t{35}, std::uint64_t{257}, prescreen.most_d}) {
        SCOPED_TRACE(testing::Message() << "d=" << d);
        const std::uint64_t n = 9, kw = (d + 3) / 4, width = 2 * variant().group;
        std::vector<float> rows(n * d);
        for (std::uint64_t j = 0; j < n; ++j)
            for (std::uint64_t k = 0; k < d; ++k)
                rows[j * d + k] = j == 1 ? 0.0f : unit(rng) * (j % 3 == 0 ? 1e-6f : (j % 3 == 1 ? 1.0f : 1e4f));
        rows[5 * d + 3] = 3e38f;
        rows[7 * d + 1] = std::numeric_limits<float>::infinity();
        const std::uint32_t order[n] = {8, 7, 6, 5, 4, 3, 2, 1, 0};
        std::vector<std::uint32_t> words(n * kw);
        std::vector<float> step(n), norm(n), error(n);
        prescreen.round_rows(rows.data(), d, order, 2, n - 2, words.data(), step.data(), norm.data(), error.data());
        for (std::uint64_t p = 2; p < n; ++p) {
            const float* x = rows.data() + order[p] * d;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data() + p * kw);
            double miss = 0.0, back = 0.0, square = 0.0;
            for (std::uint64_t k = 0; k < d; ++k) {
                ASSERT_GE(bytes[k], 1) << p;
                const double rounded = static_cast<double>(step[p]) * (bytes[k] - 128);
                miss += (x[k] - rounded) * (x[k] - rounded);
                back += rounded * rounded;
                square += static_cast<double>(x[k]) * x[k];
            }
            for (std::uint64_t k = d; k < kw * 4; ++k) ASSERT_EQ(bytes[k], 128) << p;
            if (order[p] == 7) {
                ASSERT_EQ(norm[p], std::numeric_limits<float>::infinity());
                continue;
            }
            EXPECT_TRUE(within(std::sqrt(miss), error[p])) << p;
            EXPECT_TRUE(within(std::sqrt(back), norm[p]) && within(std::sqrt(square), norm[p])) << p;
        }
        // Queries: lane t of d x width, the lanes past 3 zero; lane 2 not finite.
        std::vector<float> lanes(d * width, 0.0f);
        for (std::uint64_t k = 0; k < d; ++k)
            for (std::uint64_t t = 0; t < 3; ++t) lanes[k * width + t] = unit(rng) * (t == 1 ? 1e-5f : 2.0f);
        lanes[(d - 1) * width + 2] = std::numeric_limits<float>::quiet_NaN();
        std::vector<std::int32_t> qwords(kw * width, -1), offset(width);
        std::vector<float> qstep(width), qnorm(width), qerror(width);
        prescreen.round_queries(lanes.data(), d, width, qwords.data(), qstep.data(), qnorm.data(), qerror.data(), offset.data());
        for (std::uint64_t t = 0; t < width; ++t) {
            double miss = 0.0, square = 0.0;
            std::int64_t sum = 0;
            for (std::uint64_t k = 0; k < kw * 4; ++k) {
                const auto b = static_cast<std::int8_t>(static_cast<std::uint32_t>(qwords[k / 4 * width + t]) >> (8 * (k % 4)));
                ASSERT_GE(b, -127) << t;
                if (k >= d || t == 2) {
                    ASSERT_EQ(b, 0) << t << " " << k;
                    continue;
                }
                const double v = lanes[k * width + t], rounded = static_cast<double>(qstep[t]) * b;
                miss += (v - rounded) * (v - rounded);
                square += v * v;
                sum += b;
            }
            ASSERT_EQ(offset[t], 128 * sum) << t;
            if (t == 2) {
                ASSERT_EQ(qnorm[t], std::numeric_limits<float>::infinity());
                continue;
            }
            EXPECT_TRUE(within(std::sqrt(miss), qerror[t]) && within(std::sqrt(square), qnorm[t])) << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KernelVariants, EachCopy, testing::ValuesIn(kernel_variants().begin(), kernel_variants().end()),
                         [](const testing::TestParamInfo<const KernelVariant*>& info) {
                             return std::string(info.param->name);
                         });

TEST(KernelVariants, DefaultIsTheWidestThatRuns) {
    const KernelVariant& best = resolve_kernel_variant(nullptr);
    EXPECT_TRUE(best.runs_here());
    bool after = false;
    for (const KernelVariant* variant : kernel_variants()) {
        if (after) {
            EXPECT_FALSE(variant->runs_here()) << variant->name << " runs and is wider";
        }
        if (variant == &best) after = true;
    }
    EXPECT_TRUE(after) << best.name << " is not in the table";
    EXPECT_STREQ(kernel_variants().front()->name, "portable");
}

TEST(KernelVariants, ACopyThatDoesNotRunIsAFault) {
    const KernelVariant lacking{.name = "lacking",
                             .runs_here = [] { return false; },
                             .group = 1,
                             .fused_scan = nullptr,
                             .prescreen = {},
                             .trees = {},
                             .row_scan = nullptr,
                             .score = nullptr,
                             .fold_bounds = nullptr,
                             .record_bounds = {},
                             .packed = {},
                             .identity = {}};
    EXPECT_THROW(resolve_kernel_variant(&lacking), Fault);
}

}  // namespace
}  // namespace vantrel
