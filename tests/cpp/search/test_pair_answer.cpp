#include "search/pair_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "search/search.hpp"

namespace vantrel {
namespace {

// Labelled rows: n x d values, row-major, with their classes and half norms.
struct Rows {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::vector<float> values;
    std::vector<std::uint32_t> classes;
};

// Rows on a coarse grid, so that many rows tie exactly in distance, with some rows repeated
// (exact ties of one row with itself) and `classes` classes.
Rows grid_rows(std::uint64_t n, std::uint64_t d, std::uint32_t classes, std::mt19937_64& rng) {
    Rows rows{.n = n, .d = d, .values = std::vector<float>(n * d), .classes = std::vector<std::uint32_t>(n)};
    std::uniform_int_distribution<int> cell(-3, 3);
    std::uniform_int_distribution<std::uint32_t> cls(0, classes - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.classes[i] = cls(rng);
        for (std::uint64_t k = 0; k < d; ++k) rows.values[i * d + k] = 0.125f * static_cast<float>(cell(rng));
        if (i > 0 && i % 5 == 0)
            std::copy_n(&rows.values[(i - 1) * d], d, &rows.values[i * d]);
    }
    return rows;
}

std::vector<PairAnswer> answers_of(const Rows& rows, std::uint64_t begin, std::uint64_t end,
                                   const std::vector<float>& queries, std::uint64_t m) {
    const std::uint64_t d = rows.d;
    const std::span<const float> part(rows.values.data() + begin * d, (end - begin) * d);
    // The part numbers its classes from 0 by first appearance, as a part held elsewhere does.
    std::vector<std::uint32_t> classes(end - begin), names;
    for (std::uint64_t i = begin; i < end; ++i) {
        const auto found = std::find(names.begin(), names.end(), rows.classes[i]);
        classes[i - begin] = static_cast<std::uint32_t>(found - names.begin());
        if (found == names.end()) names.push_back(rows.classes[i]);
    }
    const std::vector<float> half = half_squared_norms(part, end - begin, d);
    const NearestSearch search(
        SearchData{.n = end - begin, .d = d, .points = part, .classes = classes, .half_norms = half},
        SearchOptions{});
    std::vector<PairAnswer> out(m);
    answer_queries(search, queries.data(), m, PartPlace{.offset = begin, .classes = names.data()},
                   out.data(), true);
    return out;
}

void expect_same(const PairAnswer& a, const PairAnswer& b, std::uint64_t query) {
    EXPECT_EQ(a.best_index, b.best_index) << "query " << query;
    EXPECT_EQ(a.best_class, b.best_class) << "query " << query;
    EXPECT_EQ(a.best_distance, b.best_distance) << "query " << query;
    EXPECT_EQ(a.second_index, b.second_index) << "query " << query;
    EXPECT_EQ(a.second_class, b.second_class) << "query " << query;
    EXPECT_EQ(a.second_distance, b.second_distance) << "query " << query;
}

struct SplitCase {
    std::uint64_t n;
    std::uint64_t d;
    std::uint32_t classes;
};

// Rows cut into random contiguous parts (single rows and single-class parts among them),
// each part answered alone, the answers merged in a random grouping and order: the merged
// answer is the answer over all rows, and its pair is the search's pair.
TEST(PairAnswer, MergedPartsEqualTheWholeInAnyOrder) {
    const SplitCase cases[] = {{40, 1, 2}, {120, 2, 3}, {300, 3, 2}, {200, 8, 5}, {90, 33, 4}};
    std::mt19937_64 rng(7);
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " d " << c.d);
        const Rows rows = grid_rows(c.n, c.d, c.classes, rng);
        const std::uint64_t m = 150;
        std::vector<float> queries(m * c.d);
        std::uniform_real_distribution<float> coordinate(-0.4f, 0.4f);
        for (std::uint64_t t = 0; t < m * c.d; ++t)
            queries[t] = t % 3 == 0 ? rows.values[t % (c.n * c.d)] : coordinate(rng);
        const std::vector<PairAnswer> whole = answers_of(rows, 0, c.n, queries, m);

        for (int trial = 0; trial < 6; ++trial) {
            std::vector<std::uint64_t> cuts{0, c.n};
            std::uniform_int_distribution<std::uint64_t> at(1, c.n - 1);
            for (int k = 0; k < 1 + trial * 3; ++k) cuts.push_back(at(rng));
            cuts.push_back(1);  // a part of one row
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            std::vector<std::vector<PairAnswer>> parts;
            for (std::size_t p = 0; p + 1 < cuts.size(); ++p)
                parts.push_back(answers_of(rows, cuts[p], cuts[p + 1], queries, m));
            // Random grouping: merge two random parts into one until one is left.
            while (parts.size() > 1) {
                std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
                const std::size_t i = pick(rng);
                std::size_t j = pick(rng);
                if (i == j) j = (j + 1) % parts.size();
                for (std::uint64_t t = 0; t < m; ++t) parts[i][t] = merge_answers(parts[i][t], parts[j][t]);
                parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(j));
            }
            for (std::uint64_t t = 0; t < m; ++t) expect_same(parts[0][t], whole[t], t);
        }

        // The whole's answer is the pair the search finds.
        const std::vector<float> half = half_squared_norms(rows.values, c.n, c.d);
        const NearestSearch search(SearchData{.n = c.n, .d = c.d, .points = rows.values,
                                              .classes = rows.classes, .half_norms = half},
                                   SearchOptions{});
        for (std::uint64_t t = 0; t < m; ++t) {
            const float* query = &queries[t * c.d];
            NearestPair record;
            search.find(&query, 1, &record);
            ASSERT_TRUE(record.found());
            EXPECT_EQ(whole[t].best_index, record.best_index);
            EXPECT_EQ(whole[t].second_index, record.second_index);
        }
    }
}

// A part of one class has no second; a missing part (no rows) merges as nothing.
TEST(PairAnswer, SingleClassPartsAndEmptyAnswers) {
    const Rows rows{.n = 4, .d = 1, .values = {0.0f, 1.0f, 2.0f, 3.0f}, .classes = {0, 0, 1, 1}};
    const std::vector<float> query{0.9f};
    const PairAnswer low = answers_of(rows, 0, 2, query, 1)[0];
    const PairAnswer high = answers_of(rows, 2, 4, query, 1)[0];
    EXPECT_EQ(low.best_index, 1u);
    EXPECT_EQ(low.second_index, NO_ROW);
    EXPECT_EQ(high.best_index, 2u);
    const PairAnswer merged = merge_answers(high, low);
    EXPECT_EQ(merged.best_index, 1u);
    EXPECT_EQ(merged.second_index, 2u);
    EXPECT_EQ(merged.second_class, 1u);
    const PairAnswer nothing{};
    expect_same(merge_answers(nothing, merged), merged, 0);
    expect_same(merge_answers(merged, nothing), merged, 0);
    EXPECT_EQ(merge_answers(nothing, nothing).best_index, NO_ROW);
}

}  // namespace
}  // namespace vantrel
