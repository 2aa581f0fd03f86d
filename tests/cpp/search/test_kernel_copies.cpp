#include "search/kernel_copy.hpp"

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

// Each copy of this build, as a test of its own: skipped, by name, where the processor
// lacks it.
class EachCopy : public testing::TestWithParam<const KernelCopy*> {
protected:
    const KernelCopy& copy() {
        return *GetParam();
    }
    void SetUp() override {
        if (!GetParam()->runs_here()) GTEST_SKIP() << "this processor lacks kernel copy " << GetParam()->name;
    }
};

// (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: q . x is 2^-24 with a fused multiply-add and 0 with a
// product rounded on its own. A row scoring exactly its query's bound must be looked at, so a
// copy that rounds twice misses it.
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
    const std::uint64_t width = copy().group, count = 13;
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
            fused_scan(copy(), data.data(), 2, h.data(), rows.data(), count,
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
        const float bar = copy().leaf_scan(data.data(), 2, h.data(), rows, 0, count, Q, nearest.bar(), nearest);
        EXPECT_EQ(nearest.index, at);
        EXPECT_EQ(bar, nearest.bar());
        EXPECT_EQ(nearest.score, X_SCORE);
        // A floor above it leaves nothing.
        ClassNearest none{.floor = 0x1p-23f};
        copy().leaf_scan(data.data(), 2, h.data(), rows, 0, count, Q, none.bar(), none);
        EXPECT_EQ(none.index, ClassNearest{}.index);
    }
}

TEST_P(EachCopy, PartialGroupIsAFault) {
    if (copy().group == 1) GTEST_SKIP() << copy().name << " has no partial groups";
    std::vector<float> queries(copy().group, 0.0f), bounds(copy().group, 0.0f);
    std::vector<ClassNearest> nearest(copy().group);
    const float row[1] = {1.0f}, h[1] = {0.5f};
    const std::uint32_t rows[1] = {0};
    EXPECT_THROW(fused_scan(copy(), row, 1, h, rows, 1,
                            FusedBlock{queries.data(), copy().group - 1, bounds.data(), nearest.data()}),
                 Fault);
}

INSTANTIATE_TEST_SUITE_P(KernelCopies, EachCopy, testing::ValuesIn(kernel_copies().begin(), kernel_copies().end()),
                         [](const testing::TestParamInfo<const KernelCopy*>& info) {
                             return std::string(info.param->name);
                         });

TEST(KernelCopies, DefaultIsTheWidestThatRuns) {
    const KernelCopy& best = resolve_kernel_copy(nullptr);
    EXPECT_TRUE(best.runs_here());
    bool after = false;
    for (const KernelCopy* copy : kernel_copies()) {
        if (after) {
            EXPECT_FALSE(copy->runs_here()) << copy->name << " runs and is wider";
        }
        if (copy == &best) after = true;
    }
    EXPECT_TRUE(after) << best.name << " is not in the table";
    EXPECT_STREQ(kernel_copies().front()->name, "portable");
}

TEST(KernelCopies, ACopyThatDoesNotRunIsAFault) {
    const KernelCopy lacking{.name = "lacking",
                             .runs_here = [] { return false; },
                             .group = 1,
                             .fused_scan = nullptr,
                             .leaf_scan = nullptr,
                             .leaf_scores = nullptr};
    EXPECT_THROW(resolve_kernel_copy(&lacking), Fault);
}

}  // namespace
}  // namespace vantrel
