#include "lib/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "lib/errors.hpp"

namespace vantrel {
namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

struct PlanCase {
    std::uint64_t m;
    std::uint64_t n;
    bool direct;
    std::uint64_t rows;
    std::uint64_t queries;
};

TEST(PlanSearch, ModeAndBlockSizes) {
    const std::uint64_t big = std::uint64_t{1} << 33;
    const PlanCase cases[] = {
        {1000, 10000, false, 2048, 1000},
        {256, 100000, false, 2048, 256},
        {1000000, 100000, false, 100000, 83},
        {1, 8388608, true, 0, 0},        // m * n == 2^23
        {8388608, 1, true, 0, 0},
        {2048, 4096, true, 0, 0},
        {1, 8388609, false, 2048, 1},    // m * n == 2^23 + 1, n >= m
        {8388609, 1, false, 1, 8388608},  // n < m: R = n
        {3, 2796203, false, 2048, 3},
        {5000, 5000, false, 1677, 5000},  // R = 2^23 / m, below the 2048 cap
        {100000, 1000, false, 1000, 8388},  // n < m, H = 2^23 / n
        {std::uint64_t{1} << 40, std::uint64_t{1} << 24, false, 2896, 2896},  // n > 2^23
        {big, big, false, 1, 8388608},  // m * n overflows; m > 2^23 makes R = 1
        {0, 5, true, 0, 0},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " n=" << c.n);
        const SearchPlan plan = plan_search(c.m, c.n);
        EXPECT_EQ(plan.direct, c.direct);
        if (!c.direct) {
            EXPECT_EQ(plan.rows_per_block, c.rows);
            EXPECT_EQ(plan.queries_per_block, c.queries);
            EXPECT_LE(plan.rows_per_block * plan.queries_per_block, BLOCK_ELEMENTS);
        }
    }
}

struct TileCase {
    SearchPlan plan;
    std::uint64_t m;
    std::uint64_t n;
    std::uint64_t d;
    std::uint64_t queries;
    std::uint64_t rows;
};

TEST(TileSearch, ShapeWithinThePlanAndTheCache) {
    const TileCase cases[] = {
        {{true, 0, 0}, 256, 1000, 2, 64, 1000},     // 4 query tiles, each of all rows
        {{true, 0, 0}, 4096, 2000, 8, 128, 500},    // a full tile: 128 queries x 512 rows
        {{true, 0, 0}, 20, 1000, 2, 10, 1000},      // at least 16 per split tile: 2 of 10
        {plan_search(100, 100000), 100, 100000, 8, 25, 2041},  // few queries, most rows
        {{true, 0, 0}, 10, 100, 1000000, 1, 100},   // one query of a million values
        {{true, 0, 0}, 1, 8388608, 3, 1, 2048},
        {{true, 0, 0}, 5, 0, 3, 5, 0},
        {{true, 0, 0}, 0, 9, 3, 0, 9},
        {plan_search(4096, 10000), 4096, 10000, 128, 128, 500},  // 16384 / 128 values
        {{false, 7, 13}, 100, 50, 1, 13, 7},        // the plan's blocks are below the caps
        {{false, 2048, 300}, 800, 10000, 1, 115, 556},  // 7 tiles of at most 128
        {{false, 1, 1}, 3, 4, 2, 1, 1},
    };
    for (const TileCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " n=" << c.n << " d=" << c.d);
        const SearchTile tile = tile_search(c.plan, c.m, c.n, c.d);
        EXPECT_EQ(tile.queries, c.queries);
        EXPECT_EQ(tile.rows, c.rows);
    }
}

TEST(TileSearch, EveryPlanGivesATileItsProductHolds) {
    for (std::uint64_t m : {1u, 2u, 15u, 100u, 257u, 4096u, 100000u}) {
        for (std::uint64_t n : {1u, 3u, 511u, 513u, 10000u, 1000000u}) {
            for (std::uint64_t d : {1u, 8u, 129u, 20000u}) {
                SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n << " d=" << d);
                const SearchPlan plan = plan_search(m, n);
                const SearchTile tile = tile_search(plan, m, n, d);
                EXPECT_GE(tile.queries, 1u);
                EXPECT_LE(tile.queries, plan.direct ? m : plan.queries_per_block);
                EXPECT_GE(tile.rows, 1u);
                EXPECT_LE(tile.rows, plan.direct ? n : plan.rows_per_block);
                EXPECT_LE(tile.queries * tile.rows, TILE_SCORES);
                EXPECT_LE(tile.queries * d, std::max<std::uint64_t>(d, TILE_QUERY_VALUES));
            }
        }
    }
    EXPECT_LE(MAX_LIVE_TILES * TILE_SCORES, BLOCK_ELEMENTS);
}

TEST(TileSearch, PlansBeyondTheScoreBoundAreFaults) {
    EXPECT_THROW(tile_search(SearchPlan{true, 0, 0}, 8388609, 1, 1), Fault);
    EXPECT_THROW(tile_search(SearchPlan{false, 4096, 4096}, 10, 10, 1), Fault);
    EXPECT_THROW(tile_search(SearchPlan{false, 0, 5}, 10, 10, 1), Fault);
    EXPECT_THROW(tile_search(SearchPlan{true, 0, 0}, 10, 10, 0), Fault);
}

TEST(HalfSquaredNorms, HalfTheSquaredLengthOfEachRow) {
    const std::vector<float> data = {1.0f, 2.0f, 2.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.5f, 0.0f};
    EXPECT_EQ(half_squared_norms(data, 3, 3), (std::vector<float>{4.5f, 0.0f, 0.625f}));
    EXPECT_TRUE(half_squared_norms({}, 0, 4).empty());
    EXPECT_THROW(half_squared_norms(data, 2, 3), Fault);
}

// The record a plain loop of the update rule leaves; the chunked scan must match it.
NearestPair reference_scan(const std::vector<float>& products, std::uint64_t first_row,
                           const std::vector<float>& half, const std::vector<std::uint64_t>& cls,
                           NearestPair start = {}) {
    for (std::uint64_t k = 0; k < products.size(); ++k)
        update_nearest(start, first_row + k, products[k] - half[first_row + k],
                       cls[first_row + k]);
    return start;
}

void expect_same_record(const NearestPair& got, const NearestPair& want) {
    EXPECT_EQ(got.best_index, want.best_index);
    EXPECT_EQ(got.second_index, want.second_index);
    EXPECT_EQ(got.best_class, want.best_class);
    EXPECT_EQ(got.best_score, want.best_score);
    EXPECT_EQ(got.second_score, want.second_score);
}

NearestPair scan_all(const std::vector<float>& products, const std::vector<float>& half,
                     const std::vector<std::uint64_t>& cls) {
    const std::vector<std::uint32_t> ids = filter_ids(cls);
    NearestPair record;
    scan_rows(record, products.data(), products.size(), 0, half.data(), cls.data(), ids.data());
    return record;
}

TEST(ScanRows, EqualHighestScoresGoToTheLowerIndex) {
    // Both in the scalar tail (5 rows), inside vectorised chunks (40 rows) and inside the
    // coarser blocks (200 rows), with the tied pair in different chunks or blocks and in the
    // same chunk.
    struct TieCase {
        std::uint64_t count;
        std::uint64_t first;
        std::uint64_t second;
    };
    for (const TieCase& c : {TieCase{5, 1, 3}, TieCase{40, 2, 35}, TieCase{40, 17, 18},
                            TieCase{200, 70, 130}, TieCase{200, 3, 60}}) {
        SCOPED_TRACE(testing::Message() << "count=" << c.count << " rows " << c.first << ","
                                        << c.second);
        std::vector<float> products(c.count, 0.0f);
        std::vector<float> half(c.count, 1.0f);
        std::vector<std::uint64_t> cls(c.count, 2);
        products[c.first] = 3.0f;
        products[c.second] = 3.5f;
        half[c.second] = 1.5f;  // equal scores from different products
        cls[c.first] = 0;
        cls[c.second] = 1;
        const NearestPair record = scan_all(products, half, cls);
        EXPECT_EQ(record.best_index, c.first);
        EXPECT_EQ(record.second_index, c.second);
        EXPECT_EQ(record.best_score, 2.0f);
        EXPECT_EQ(record.second_score, 2.0f);
    }
}

TEST(ScanRows, SecondIsTheNearestOtherClassRowHoweverFar) {
    // The only other-class row comes first with the worst score, then 39 rows of one class
    // each beat the last: every new best drops the old one and the second stays.
    std::vector<float> products(40);
    std::vector<float> half(40, 0.0f);
    std::vector<std::uint64_t> cls(40, 0);
    products[0] = -1000.0f;
    cls[0] = 1;
    for (std::uint64_t k = 1; k < 40; ++k) products[k] = static_cast<float>(k);
    NearestPair record = scan_all(products, half, cls);
    EXPECT_EQ(record.best_index, 39u);
    EXPECT_EQ(record.second_index, 0u);
    EXPECT_EQ(record.second_score, -1000.0f);

    // The far other-class row last.
    std::swap(cls[0], cls[39]);
    products[39] = -1000.0f;
    products[0] = 0.5f;
    record = scan_all(products, half, cls);
    EXPECT_EQ(record.best_index, 38u);
    EXPECT_EQ(record.second_index, 39u);
}

TEST(ScanRows, OneClassOnlyFindsNoPair) {
    const std::vector<float> products(33, 1.0f);
    const std::vector<float> half(33, 0.0f);
    const std::vector<std::uint64_t> cls(33, 4);
    const NearestPair record = scan_all(products, half, cls);
    EXPECT_FALSE(record.found());
    EXPECT_EQ(record.best_index, 0u);
}

TEST(ScanRows, NanScoresNeverEnterTheRecord) {
    std::vector<float> products(32, NOT_A_NUMBER);
    const std::vector<float> half(32, 0.0f);
    std::vector<std::uint64_t> cls(32, 0);
    EXPECT_EQ(scan_all(products, half, cls).best_score, NEG_INF);
    products[20] = 1.0f;
    products[3] = 0.5f;
    cls[3] = 1;
    const NearestPair record = scan_all(products, half, cls);
    EXPECT_EQ(record.best_index, 20u);
    EXPECT_EQ(record.second_index, 3u);
}

// The chunk filter must never skip a row the update rule would take. Compared with the plain
// loop on random scores with frequent ties and NaNs, under class layouts that stress it:
// random classes, classes sorted in long runs (no second row for a long stretch), class
// values beyond 32 bits (the filter then falls back to row ids), and rising scores in short
// class runs (the best keeps changing class). Slices of every length around the chunk and
// block widths.
TEST(ScanRows, MatchesThePlainUpdateLoop) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> level(0, 40);
    for (int layout = 0; layout < 4; ++layout) {
        for (std::uint64_t count : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 1000u, 4099u}) {
            SCOPED_TRACE(testing::Message() << "layout=" << layout << " count=" << count);
            const std::uint64_t first_row = count % 5;  // scan a slice, not from row 0
            const std::uint64_t n = first_row + count;
            std::vector<float> products(count);
            std::vector<float> half(n);
            std::vector<std::uint64_t> cls(n);
            for (std::uint64_t j = 0; j < n; ++j) {
                half[j] = static_cast<float>(level(rng)) * 0.25f;
                if (layout == 0) cls[j] = rng() % 3;
                if (layout == 1) cls[j] = j * 4 / (n + 1);
                if (layout == 2) cls[j] = (rng() % 2) ? (std::uint64_t{1} << 40) + 1 : 1;
                if (layout == 3) cls[j] = (j / 5) % 2;
            }
            for (std::uint64_t k = 0; k < count; ++k) {
                // Layout 3: rising scores in class runs of 5, so the best keeps changing class.
                products[k] = layout == 3 ? static_cast<float>(k)
                              : (rng() % 97 == 0) ? NOT_A_NUMBER
                                                  : static_cast<float>(level(rng)) * 0.5f;
            }
            const std::vector<std::uint32_t> ids = filter_ids(cls);
            NearestPair record;
            scan_rows(record, products.data(), count, first_row, half.data(), cls.data(),
                      ids.data());
            expect_same_record(record, reference_scan(products, first_row, half, cls));

            // Consecutive slices of varied lengths continue one record exactly like one scan.
            NearestPair parts;
            for (std::uint64_t k = 0, len = 1; k < count; k += len, len = len % 37 + 3) {
                const std::uint64_t r = std::min(len, count - k);
                scan_rows(parts, products.data() + k, r, first_row + k, half.data(), cls.data(),
                          ids.data());
            }
            expect_same_record(parts, record);
        }
    }
}

TEST(FilterIds, EqualIdsOnlyForEqualClasses) {
    EXPECT_EQ(filter_ids(std::vector<std::uint64_t>{0, 1, 0, 2}),
              (std::vector<std::uint32_t>{0, 1, 0, 2}));
    // 2^32 and 0 would collide if truncated: row ids instead.
    EXPECT_EQ(filter_ids(std::vector<std::uint64_t>{std::uint64_t{1} << 32, 0, 0}),
              (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(ScoreProducts, QueriesTimesRowsTransposed) {
    // Small integers: every product and sum is exact whatever the kernel's order.
    const std::vector<float> queries = {1, 2, 3, -1, 0, 2};          // 2 x 3
    const std::vector<float> rows = {1, 0, 0, 0, 1, 0, 1, 1, 1, 2, -2, 1};  // 4 x 3
    std::vector<float> products(8, 99.0f);
    score_products(queries.data(), 2, rows.data(), 4, 3, products.data());
    EXPECT_EQ(products, (std::vector<float>{1, 2, 6, 1, -1, 0, 1, 0}));
}

TEST(ForEachRange, CoversEveryIndexOnceInBothModes) {
    for (bool parallel : {false, true}) {
        std::vector<std::atomic<int>> hits(10000);
        for_each_range(hits.size(), parallel, 7, [&](std::uint64_t lo, std::uint64_t hi) {
            for (std::uint64_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
        });
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
    bool called = false;
    for_each_range(0, true, 1, [&](std::uint64_t, std::uint64_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ForEachRange, FaultInATaskReachesTheCaller) {
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        const auto body = [](std::uint64_t lo, std::uint64_t hi) {
            for (std::uint64_t i = lo; i < hi; ++i)
                if (i == 4321) raise_fault("task fault");
        };
        try {
            for_each_range(10000, parallel, 1, body);
            ADD_FAILURE() << "no exception";
        } catch (const Fault& fault) {
            EXPECT_STREQ(fault.what(), "task fault");
        }
    }
}

}  // namespace
}  // namespace vantrel
