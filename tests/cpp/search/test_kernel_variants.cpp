#include "search/kernel_variant.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "search/fused_scan.hpp"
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
                             .trees = {}};
    EXPECT_THROW(resolve_kernel_variant(&lacking), Fault);
}

}  // namespace
}  // namespace vantrel
