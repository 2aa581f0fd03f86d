#include "search/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../exact_distance.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

using reference::squared_distance;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

// The update rule, fed every row in index order: the record every search path must end with.
// Rows rank by their distance, ties to the lower index; a row whose score is NaN never enters.
struct Literal {
    std::uint64_t best_index = 0;
    std::uint64_t second_index = 0;
    std::uint32_t best_class = NO_CLASS;
    float best_score = -INF;
    float second_score = -INF;
    double best_distance = std::numeric_limits<double>::infinity();
    double second_distance = std::numeric_limits<double>::infinity();

    void update(std::uint64_t row, float score, double dist, std::uint32_t cls) {
        if (std::isnan(score)) return;
        if (dist < best_distance) {
            if (cls != best_class) {
                second_index = best_index;
                second_score = best_score;
                second_distance = best_distance;
            }
            best_index = row;
            best_score = score;
            best_distance = dist;
            best_class = cls;
        } else if (dist < second_distance && cls != best_class) {
            second_index = row;
            second_score = score;
            second_distance = dist;
        }
    }
};

// Labelled rows with their half norms, and query points, all row-major.
struct Problem {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::vector<float> rows;
    std::vector<std::uint32_t> classes;
    std::vector<float> half;
    std::vector<float> queries;

    SearchData data() const {
        return SearchData{.n = n, .d = d, .points = rows, .classes = classes, .half_norms = half};
    }
    std::uint64_t m() const { return queries.size() / d; }

    // Rows a and b as a search's record names them; an index out of range hints nothing.
    SearchHint hint(std::uint64_t a, std::uint64_t b) const {
        const auto row = [&](std::uint64_t j) {
            return j < n ? HintRow{.row = rows.data() + j * d,
                                   .index = static_cast<std::uint32_t>(j),
                                   .cls = classes[j]}
                         : HintRow{};
        };
        return SearchHint{.first = row(a), .second = row(b)};
    }

    Literal literal(std::uint64_t i) const {
        Literal record;
        for (std::uint64_t j = 0; j < n; ++j)
            record.update(j, row_score(queries.data() + i * d, rows.data() + j * d, d, half[j]),
                          squared_distance(queries.data() + i * d, rows.data() + j * d, d), classes[j]);
        return record;
    }

    // Every query's record, MAX_QUERIES queries per call, with hints[i] for query i when
    // there are hints.
    // spread: through find_spread.
    std::vector<NearestPair> find_all(const NearestSearch& search,
                                      const std::vector<SearchHint>& hints = {},
                                      bool spread = false) const {
        std::vector<NearestPair> records(m());
        for (std::uint64_t first = 0; first < m(); first += NearestSearch::MAX_QUERIES) {
            const std::uint64_t count = std::min(NearestSearch::MAX_QUERIES, m() - first);
            std::vector<const float*> q(count);
            for (std::uint64_t t = 0; t < count; ++t) q[t] = queries.data() + (first + t) * d;
            const SearchHint* h = hints.empty() ? nullptr : hints.data() + first;
            if (spread)
                search.find_spread(q.data(), count, records.data() + first, h);
            else
                search.find(q.data(), count, records.data() + first, h);
        }
        return records;
    }
};

// Rows and queries on a coarse grid (exact scores, so many ties), many copies of some rows.
Problem tie_heavy(std::uint64_t n, std::uint64_t d, std::uint64_t m, std::uint32_t classes,
                  unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> grid(-3, 3);
    Problem p{.n = n, .d = d, .rows = {}, .classes = {}, .half = {}, .queries = {}};
    for (std::uint64_t j = 0; j < n; ++j) {
        if (j > 0 && rng() % 4 == 0) {  // a copy of an earlier row, often of another class
            const std::uint64_t src = rng() % j;
            for (std::uint64_t k = 0; k < d; ++k) p.rows.push_back(p.rows[src * d + k]);
        } else {
            for (std::uint64_t k = 0; k < d; ++k) p.rows.push_back(0.25f * grid(rng));
        }
        p.classes.push_back(static_cast<std::uint32_t>(rng() % classes));
    }
    for (std::uint64_t k = 0; k < m * d; ++k) p.queries.push_back(0.125f * grid(rng));
    p.half = half_squared_norms(p.rows, n, d);
    return p;
}

Problem uniform(std::uint64_t n, std::uint64_t d, std::uint64_t m, std::uint32_t classes,
                unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
    Problem p{.n = n, .d = d, .rows = {}, .classes = {}, .half = {}, .queries = {}};
    for (std::uint64_t k = 0; k < n * d; ++k) p.rows.push_back(coord(rng));
    for (std::uint64_t j = 0; j < n; ++j) p.classes.push_back(static_cast<std::uint32_t>(rng() % classes));
    for (std::uint64_t k = 0; k < m * d; ++k) p.queries.push_back(coord(rng));
    p.half = half_squared_norms(p.rows, n, d);
    return p;
}

std::string describe(const NearestPair& r) {
    return "best " + std::to_string(r.best_index) + " (" + std::to_string(r.best_score) +
           ") second " + std::to_string(r.second_index) + " (" + std::to_string(r.second_score) + ")";
}

void expect_literal(const Problem& p, const std::vector<NearestPair>& records) {
    for (std::uint64_t i = 0; i < p.m(); ++i) {
        const Literal want = p.literal(i);
        const NearestPair& got = records[i];
        SCOPED_TRACE(testing::Message() << "query " << i << ": " << describe(got));
        ASSERT_EQ(got.best_index, want.best_index);
        ASSERT_EQ(got.best_class, want.best_class);
        ASSERT_EQ(got.second_index, want.second_index);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.best_score), std::bit_cast<std::uint32_t>(want.best_score));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.second_score), std::bit_cast<std::uint32_t>(want.second_score));
        ASSERT_EQ(got.found(), want.second_distance < std::numeric_limits<double>::infinity());
        if (got.found()) {
            ASSERT_EQ(got.second_class, p.classes[got.second_index]);
        }
    }
}

// Two searches' records of the same queries, field by field and bit for bit.
void expect_same_records(const std::vector<NearestPair>& got, const std::vector<NearestPair>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::uint64_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].best_index, want[i].best_index) << i;
        ASSERT_EQ(got[i].second_index, want[i].second_index) << i;
        ASSERT_EQ(got[i].best_class, want[i].best_class) << i;
        ASSERT_EQ(got[i].second_class, want[i].second_class) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].best_score), std::bit_cast<std::uint32_t>(want[i].best_score)) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].second_score), std::bit_cast<std::uint32_t>(want[i].second_score)) << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].margin), std::bit_cast<std::uint64_t>(want[i].margin)) << i;
        ASSERT_EQ(got[i].found(), want[i].found()) << i;
    }
}

// The kernel variants this processor runs. Each variant of the build is named once per test
// program, tested or lacking, so that a variant left out shows in the output.
const std::vector<const KernelVariant*>& runnable_variants() {
    static const std::vector<const KernelVariant*> variants = [] {
        std::vector<const KernelVariant*> runs;
        for (const KernelVariant* variant : kernel_variants()) {
            if (variant->runs_here()) {
                runs.push_back(variant);
                std::printf("[ VARIANT  ] kernel variant %s: runs here, tested\n", variant->name);
            } else {
                std::printf("[ SKIPPED  ] kernel variant %s: this processor lacks it\n", variant->name);
            }
        }
        return runs;
    }();
    return variants;
}

// Every path with every kernel variant this processor runs, as the tests force them.
std::vector<SearchOptions> every_option() {
    std::vector<SearchOptions> options;
    for (const KernelVariant* variant : runnable_variants()) {
        options.push_back(SearchOptions{.path = SearchPath::fused, .simd = variant});
        options.push_back(SearchOptions{.path = SearchPath::tree, .simd = variant});
    }
    options.push_back(SearchOptions{.path = SearchPath::automatic});
    return options;
}

std::string name(const SearchOptions& o) {
    const char* paths[] = {"automatic", "fused", "tree"};
    return std::string(paths[static_cast<int>(o.path)]) + "/" + (o.simd ? o.simd->name : "best");
}

// every_option() and the pool, each in the full layout, again compact (no half norms kept),
// and, where trees may search, placed (owned rows put into the trees' order in place).
std::vector<SearchOptions> every_option_both_ways() {
    std::vector<SearchOptions> options = every_option();
    options.push_back(SearchOptions{.parallel = true});
    for (SearchOptions& o : options) o.layout = SearchLayout::full;
    for (const SearchOptions& full : std::vector<SearchOptions>(options)) {
        for (const SearchLayout layout : {SearchLayout::compact, SearchLayout::placed}) {
            if (layout == SearchLayout::placed && full.path == SearchPath::fused) continue;
            SearchOptions other = full;
            other.layout = layout;
            options.push_back(other);
        }
    }
    return options;
}

std::string described(const SearchOptions& o) {
    const char* layouts[] = {"", "", ", placed", ", no half norms kept"};
    return name(o) + (o.parallel ? " on the pool" : "") + layouts[static_cast<int>(o.layout)] +
           (o.in_order_copy_bytes == 0 ? ", owned rows moved into order in place" : "");
}

TEST(HalfSquaredNorms, HalfTheSquaredLengthOfEachRow) {
    const std::vector<float> data = {1.0f, 2.0f, 2.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.5f, 0.0f};
    EXPECT_EQ(half_squared_norms(data, 3, 3), (std::vector<float>{4.5f, 0.0f, 0.625f}));
    EXPECT_TRUE(half_squared_norms({}, 0, 4).empty());
    EXPECT_THROW(half_squared_norms(data, 2, 3), Fault);
}

TEST(HalfSquaredNorms, SumsFromTheFirstColumn) {
    // 1 + 2^-24 + 2^-24 is 1 when added from the left, 1 + 2^-23 from the right.
    const float tiny = std::sqrt(0x1p-24f);
    const std::vector<float> row = {1.0f, tiny, tiny};
    EXPECT_EQ(half_squared_norms(row, 1, 3)[0], 0.5f);
    // So on every row, whether it falls in a group of rows summed side by side or in the
    // tail, on one thread or on the pool.
    constexpr std::uint64_t n = 70001;
    std::vector<float> rows;
    for (std::uint64_t j = 0; j < n; ++j) rows.insert(rows.end(), row.begin(), row.end());
    for (const bool parallel : {false, true}) {
        const std::vector<float> half = half_squared_norms(rows, n, 3, parallel);
        EXPECT_EQ(std::count(half.begin(), half.end(), 0.5f), static_cast<std::ptrdiff_t>(n));
    }
}

TEST(RowScore, OneRoundingPerColumn) {
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: a product rounded on its own loses the 2^-24 that
    // a fused multiply-add onto -(1 + 2^-11) keeps. Every path must score it 2^-24 - h.
    const std::vector<float> q = {-1.0f, 1.0f + 0x1p-12f};
    const std::vector<float> x = {1.0f + 0x1p-11f, 1.0f + 0x1p-12f};
    EXPECT_EQ(row_score(q.data(), x.data(), 2, 0.0f), 0x1p-24f);
    EXPECT_EQ(row_score(q.data(), x.data(), 2, 0x1p-24f), 0.0f);
    // Through every search: x against a farther row of another class.
    Problem p{.n = 2,
              .d = 2,
              .rows = {x[0], x[1], 4.0f, 4.0f},
              .classes = {0, 1},
              .half = {0.0f, 16.0f},
              .queries = q};
    for (const SearchOptions& o : every_option()) {
        SCOPED_TRACE(name(o));
        const std::vector<NearestPair> records = p.find_all(NearestSearch(p.data(), o));
        EXPECT_EQ(records[0].best_index, 0u);
        EXPECT_EQ(records[0].best_score, 0x1p-24f);
    }
}

// The search agrees with the update rule fed every row in order, on exact scores with
// frequent ties between rows of one class and of different classes.
TEST(NearestSearch, AgreesWithTheUpdateRule) {
    struct Case {
        const char* what;
        std::uint64_t n, d, m;
        std::uint32_t classes;
    };
    const Case cases[] = {
        {"two classes, one column", 40, 1, 70, 2},
        {"three classes in the plane", 300, 2, 130, 3},
        {"many classes", 400, 3, 64, 60},
        {"more classes than rows per class", 90, 2, 33, 80},
        {"wide rows", 150, 37, 40, 4},
        {"single row per class", 2, 5, 9, 2},
        {"large tree", 5000, 2, 200, 3},
    };
    for (const Case& c : cases) {
        const Problem p = tie_heavy(c.n, c.d, c.m, c.classes, 17);
        for (const SearchOptions& o : every_option()) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << name(o));
            expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
        }
    }
}

// Rows on small circles around the queries, at coordinates that are not exact in float:
// their exact scores nearly tie, and float rounding decides their order. Each row is repeated
// so that the tree's leaves hold copies of one row and its box bounds are the rows' exact
// scores: a tree that pruned on the exact bound alone, without the rounding margin, would skip
// rows whose rounded score wins.
Problem rounded_near_ties(std::uint64_t d, unsigned seed) {
    constexpr std::uint64_t QUERIES = 24, ANGLES = 48, COPIES = 16;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> centre(-0.45, 0.45);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Problem p{.n = 0, .d = d, .rows = {}, .classes = {}, .half = {}, .queries = {}};
    for (std::uint64_t q = 0; q < QUERIES; ++q) {
        std::vector<double> c(d);
        for (double& v : c) v = centre(rng);
        for (std::uint64_t k = 0; k < d; ++k) p.queries.push_back(static_cast<float>(c[k]));
        for (std::uint64_t a = 0; a < ANGLES; ++a) {
            // A random direction scaled to one common radius around the float query.
            std::vector<double> dir(d);
            double norm = 0.0;
            for (double& v : dir) {
                v = unit(rng);
                norm += v * v;
            }
            norm = std::sqrt(norm);
            std::vector<float> row(d);
            for (std::uint64_t k = 0; k < d; ++k)
                row[k] = static_cast<float>(static_cast<double>(p.queries[q * d + k]) + 0.01 * dir[k] / norm);
            for (std::uint64_t copy = 0; copy < COPIES; ++copy) {
                p.rows.insert(p.rows.end(), row.begin(), row.end());
                p.classes.push_back(static_cast<std::uint32_t>(a % 2));
            }
        }
    }
    p.n = p.classes.size();
    p.half = half_squared_norms(p.rows, p.n, p.d);
    return p;
}

TEST(NearestSearch, RoundingMarginKeepsRowsWhoseRoundedScoreWins) {
    for (const std::uint64_t d : {2, 3, 5}) {
        const Problem p = rounded_near_ties(d, 31);
        for (const SearchOptions& o : every_option()) {
            SCOPED_TRACE(testing::Message() << "d=" << d << ", " << name(o));
            expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
        }
    }
}

TEST(NearestSearch, LargeClassWithMostlyEqualKeysSplitsExactly) {
    // One class of 20000 rows (beyond the size a tree builds on a compact copy), 19000 of
    // them at the smallest value of the widest column: the sampled median is that value and
    // leaves no row below it, so the builder must fall back to an exact median split. The
    // other column and a few rows of a second class make every query's pair depend on the
    // whole tree.
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<float> narrow(-0.05f, 0.05f);
    std::uniform_real_distribution<float> wide(-0.3f, 0.5f);
    Problem p{.n = 0, .d = 2, .rows = {}, .classes = {}, .half = {}, .queries = {}};
    for (std::uint64_t j = 0; j < 20000; ++j) {
        p.rows.push_back(j % 20 == 0 ? wide(rng) : -0.3f);
        p.rows.push_back(narrow(rng));
        p.classes.push_back(0);
    }
    for (std::uint64_t j = 0; j < 40; ++j) {
        p.rows.push_back(wide(rng));
        p.rows.push_back(0.2f + narrow(rng));
        p.classes.push_back(1);
    }
    p.n = p.classes.size();
    p.half = half_squared_norms(p.rows, p.n, p.d);
    for (std::uint64_t i = 0; i < 150; ++i) {
        p.queries.push_back(wide(rng));
        p.queries.push_back(2.0f * narrow(rng));
    }
    for (const SearchOptions& o : every_option()) {
        SCOPED_TRACE(name(o));
        expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
    }
}

TEST(NearestSearch, NonFiniteScoresNeverWin) {
    // Row 1 holds a NaN: its score is NaN for every query. Row 3's half norm overflows: its
    // score is -inf. Query 2 is NaN in one column: every score is NaN, no pair.
    Problem p{.n = 5,
              .d = 2,
              .rows = {0.0f, 0.0f, NOT_A_NUMBER, 0.1f, 0.5f, 0.5f, 1e30f, 0.0f, -0.5f, 0.25f},
              .classes = {0, 1, 1, 1, 0},
              .half = {},
              .queries = {0.4f, 0.4f, 1e-3f, 0.0f, 0.2f, NOT_A_NUMBER, -0.5f, 0.3f}};
    p.half = half_squared_norms(p.rows, p.n, p.d);
    ASSERT_EQ(p.half[3], INF);
    for (const SearchOptions& o : every_option()) {
        SCOPED_TRACE(name(o));
        const std::vector<NearestPair> records = p.find_all(NearestSearch(p.data(), o));
        expect_literal(p, records);
        EXPECT_EQ(records[0].best_index, 2u);
        EXPECT_EQ(records[0].second_index, 0u);
        EXPECT_FALSE(records[2].found());
        EXPECT_EQ(records[2].best_score, -INF);
    }
}

// Rows closer together than single-precision scores can tell apart: every path must rank
// them by distance, as the update rule does, and so agree with every other path bit for bit.
Problem near_ties(std::uint64_t n, std::uint64_t d, std::uint64_t m, float offset, float spread,
                  unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    Problem p{.n = n, .d = d, .rows = {}, .classes = {}, .half = {}, .queries = {}};
    for (std::uint64_t k = 0; k < n * d; ++k) p.rows.push_back(offset + spread * unit(rng));
    for (std::uint64_t j = 0; j < n; ++j) p.classes.push_back(static_cast<std::uint32_t>(rng() % 3));
    for (std::uint64_t k = 0; k < m * d; ++k) p.queries.push_back(offset + 2.0f * spread * unit(rng));
    p.half = half_squared_norms(p.rows, n, d);
    return p;
}

// Queries whose highest score is not their nearest row: the ranking that scores alone give.
std::uint64_t misranked(const Problem& p) {
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < p.m(); ++i) {
        const float* q = p.queries.data() + i * p.d;
        std::uint64_t by_score = 0, by_distance = 0;
        for (std::uint64_t j = 1; j < p.n; ++j) {
            const float* x = p.rows.data() + j * p.d;
            const float* bs = p.rows.data() + by_score * p.d;
            if (row_score(q, x, p.d, p.half[j]) > row_score(q, bs, p.d, p.half[by_score])) by_score = j;
            if (squared_distance(q, x, p.d) < squared_distance(q, p.rows.data() + by_distance * p.d, p.d)) by_distance = j;
        }
        count += by_score != by_distance;
    }
    return count;
}

TEST(NearestSearch, NearTiesRankByDistance) {
    // One column: the rows of a 1e-4 wide cluster, queries among them.
    Problem line{.n = 5,
                 .d = 1,
                 .rows = {-0.5f, 0.4f, 0.40009996f, 0.4002f, 0.5f},
                 .classes = {1, 0, 0, 1, 0},
                 .half = {},
                 .queries = {}};
    for (int i = 0; i <= 400; ++i) line.queries.push_back(0.3999f + 0.000001f * static_cast<float>(i));
    line.half = half_squared_norms(line.rows, line.n, line.d);
    struct Case {
        const char* what;
        Problem p;
    };
    const Case cases[] = {
        {"a cluster in one column", line},
        {"a tight cluster in the plane", near_ties(3000, 2, 300, 0.25f, 2e-3f, 5)},
        {"far from the origin", near_ties(500, 3, 200, 0.5f, 2e-5f, 6)},
        {"eight columns", near_ties(2000, 8, 150, -0.3f, 1e-4f, 7)},
        {"wide rows", near_ties(300, 37, 100, 0.2f, 1e-4f, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(misranked(c.p), 0u) << "the case holds no near-tie that scores misrank";
        for (const SearchOptions& o : every_option()) {
            SCOPED_TRACE(name(o));
            expect_literal(c.p, c.p.find_all(NearestSearch(c.p.data(), o)));
        }
    }
}

TEST(NearestSearch, OverflowingScoresPruneNothing) {
    // A query far outside the data: q . x overflows to +inf for every row with positive
    // values, so scores cannot rank them; the tree must not skip any of them.
    Problem p = uniform(60, 2, 0, 3, 11);
    for (float& v : p.rows) v = std::fabs(v) + 0.6f;
    p.half = half_squared_norms(p.rows, p.n, p.d);
    p.queries = {3e38f, 3e38f, 3e38f, -1.0f, 1.0f, 3e38f};
    ASSERT_EQ(row_score(p.queries.data(), p.rows.data(), p.d, p.half[0]), INF);
    for (const SearchOptions& o : every_option()) {
        SCOPED_TRACE(name(o));
        expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
    }
}

TEST(NearestSearch, OneClassFindsNoPair) {
    const Problem p = uniform(100, 3, 10, 1, 2);
    for (const SearchOptions& o : every_option()) {
        SCOPED_TRACE(name(o));
        expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
        for (const NearestPair& r : p.find_all(NearestSearch(p.data(), o))) EXPECT_FALSE(r.found());
    }
}

TEST(NearestSearch, ClassesWithoutRowsAreSkipped) {
    // Class indices 0 and 4 only.
    Problem p = uniform(300, 2, 50, 2, 4);
    for (std::uint32_t& c : p.classes) c *= 4;
    for (const SearchOptions& o : every_option()) {
        SCOPED_TRACE(name(o));
        expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
    }
}

// On random data every path and every variant returns the same records, bit for bit, and a
// query's record does not depend on the queries searched with it.
TEST(NearestSearch, PathsAndVariantsAgree) {
    struct Case {
        std::uint64_t n, d, m;
        std::uint32_t classes;
    };
    for (const Case& c : {Case{1, 2, 5, 1}, Case{7, 1, 100, 2}, Case{3000, 2, 300, 3},
                          Case{3000, 3, 100, 5}, Case{5000, 8, 100, 2}, Case{777, 13, 65, 3},
                          Case{2000, 128, 70, 4}, Case{40000, 2, 200, 2},
                          // Up to eight classes at up to four columns share one tree; more
                          // classes or columns have a tree per class.
                          Case{4000, 2, 150, 8}, Case{4000, 3, 150, 9}, Case{3000, 2, 100, 13},
                          Case{3000, 4, 100, 3}, Case{3000, 5, 100, 3}}) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " d=" << c.d);
        const Problem p = uniform(c.n, c.d, c.m, c.classes, 9);
        const std::vector<NearestPair> want = p.find_all(NearestSearch(p.data(), SearchOptions{}));
        if (c.d <= 8) {
            expect_literal(p, want);
        }
        for (const SearchOptions& o : every_option()) {
            SCOPED_TRACE(name(o));
            const NearestSearch search(p.data(), o);
            const std::vector<NearestPair> got = p.find_all(search);
            for (std::uint64_t i = 0; i < p.m(); ++i) {
                ASSERT_EQ(got[i].best_index, want[i].best_index) << i;
                ASSERT_EQ(got[i].second_index, want[i].second_index) << i;
                ASSERT_EQ(got[i].best_score, want[i].best_score) << i;
                ASSERT_EQ(got[i].second_score, want[i].second_score) << i;
            }
            // Alone, in reverse order, in a call of its own.
            for (std::uint64_t i = p.m(); i-- > 0;) {
                const float* q = p.queries.data() + i * p.d;
                NearestPair alone;
                search.find(&q, 1, &alone);
                ASSERT_EQ(alone.best_index, want[i].best_index) << i;
                ASSERT_EQ(alone.second_index, want[i].second_index) << i;
            }
        }
    }
}

// Per query, the row with the highest score and the highest-scoring row of another class
// than that row's (ties to the lower index): the pair that scores alone would give. Where
// scores misrank near-ties, these rows score above the true pair's and lie farther.
std::vector<SearchHint> pairs_by_score(const Problem& p) {
    std::vector<SearchHint> hints(p.m());
    for (std::uint64_t i = 0; i < p.m(); ++i) {
        const float* q = p.queries.data() + i * p.d;
        const auto score = [&](std::uint64_t j) {
            return row_score(q, p.rows.data() + j * p.d, p.d, p.half[j]);
        };
        std::uint64_t first = 0;
        for (std::uint64_t j = 1; j < p.n; ++j)
            if (score(j) > score(first)) first = j;
        std::uint64_t second = NO_ROW;
        for (std::uint64_t j = 0; j < p.n; ++j)
            if (p.classes[j] != p.classes[first] && (second == NO_ROW || score(j) > score(second)))
                second = j;
        hints[i] = p.hint(first, second);
    }
    return hints;
}

// Rows of many columns whose values a byte per value rounds coarsely: rows of very
// different sizes side by side (within one tile of rows), a few rows far out whose squares
// overflow, queries far out, ties and near-ties at up to the most columns integer scores
// cover and past them. Wherever a variant sifts rows by rounded values, it keeps every row
// that may be nearest: the records are the literal ones, with and without hints.
Problem mixed_sizes(std::uint64_t n, std::uint64_t d, std::uint64_t m, unsigned seed) {
    Problem p = uniform(n, d, m, 3, seed);
    for (std::uint64_t j = 0; j < n; ++j) {
        const float size = j % 5 == 0 ? 1e-3f : (j % 7 == 0 ? 1e3f : 1.0f);
        for (std::uint64_t k = 0; k < d; ++k) p.rows[j * d + k] *= size;
    }
    p.half = half_squared_norms(p.rows, n, d);
    return p;
}

// A query whose bytes are exact, and two rows of one class, x a little nearer than y (on the
// grid of its bytes): x's values all lie just below half a step above its bytes', along the
// query, so that its rounded score falls short of its exact one by all the bound allows, and
// below y's.
Problem hidden_by_rounding() {
    constexpr std::uint64_t n = 40, d = 64;
    const float step = 0.5f / 127.0f;
    Problem p{.n = n, .d = d, .rows = {}, .classes = {}, .half = {}, .queries = {}};
    for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t k = 0; k < d; ++k) {
            float v = j % 2 == 0 ? -0.5f : -0.3f;  // far rows of both classes
            if (k == 0 && (j == 0 || j == 16)) v = 0.5f;  // x's and y's steps
            else if (j == 0) v = 60.0f * step;           // y: on its grid
            else if (j == 16) v = 60.49f * step;         // x, a block of rows after y
            p.rows.push_back(v);
        }
        p.classes.push_back(j == 0 || j == 16 ? 0 : static_cast<std::uint32_t>(j % 2));
    }
    p.queries.assign(d, 0.25f);
    p.half = half_squared_norms(p.rows, n, d);
    return p;
}

TEST(NearestSearch, RowsSiftedByRoundedValuesKeepEveryCandidate) {
    struct Case {
        const char* what;
        Problem p;
    };
    std::vector<Case> cases;
    cases.push_back({"a nearest row that its bytes put lowest", hidden_by_rounding()});
    cases.push_back({"rows of very different sizes", mixed_sizes(700, 48, 140, 3)});
    cases.push_back({"ties at 64 columns", tie_heavy(500, 64, 90, 3, 29)});
    cases.push_back({"ties at 1024 columns", tie_heavy(150, 1024, 30, 3, 31)});
    cases.push_back({"near-ties at 768 columns", near_ties(200, 768, 40, 0.2f, 1e-4f, 37)});
    cases.push_back({"near-ties past 1024 columns", near_ties(100, 1030, 24, -0.1f, 1e-4f, 41)});
    cases.push_back({"rounded near-ties at 33 columns", rounded_near_ties(33, 43)});
    Problem far = uniform(400, 40, 70, 3, 47);
    for (std::uint64_t k = 0; k < 40; ++k) far.rows[7 * 40 + k] = 1e20f;  // squares overflow
    for (std::uint64_t k = 0; k < 40; ++k) far.queries[3 * 40 + k] = k % 2 == 0 ? 3e18f : -2.0f;
    far.half = half_squared_norms(far.rows, far.n, far.d);
    cases.push_back({"rows and queries far out", far});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Problem& p = c.p;
        const std::vector<SearchHint> hints = pairs_by_score(p);
        for (const SearchOptions& o : every_option()) {
            SCOPED_TRACE(name(o));
            const NearestSearch search(p.data(), o);
            expect_literal(p, p.find_all(search));
            expect_literal(p, p.find_all(search, hints));
            expect_literal(p, p.find_all(search, {}, true));
        }
    }
    // A budget that rounds only the first half of the rows: the rest are scanned as they are.
    const Problem p = mixed_sizes(700, 48, 140, 5);
    const std::uint64_t row_bytes = (p.d + 3) / 4 * 4 + 12;
    for (SearchOptions o : every_option()) {
        SCOPED_TRACE(name(o));
        o.side_bytes = 8 * p.n + p.n / 2 * row_bytes;
        expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
    }
}

// Hinted rows are only first candidates: whatever they are (the query's own pair, a later
// copy of its nearest row, the pair by scores alone, rows of one class, far rows, rows out of
// range), every path and copy returns the records of a search without hints, near-ties
// included.
TEST(NearestSearch, HintsNeverChangeTheRecords) {
    struct Case {
        const char* what;
        Problem p;
    };
    const Case cases[] = {
        {"ties in the plane", tie_heavy(3000, 2, 200, 3, 23)},
        {"ties at eight columns", tie_heavy(2000, 8, 100, 4, 23)},
        {"ties in wide rows", tie_heavy(300, 37, 70, 3, 23)},
        {"near-ties in the plane", near_ties(3000, 2, 200, 0.25f, 2e-3f, 5)},
        {"near-ties at eight columns", near_ties(2000, 8, 100, -0.3f, 1e-4f, 7)},
        {"near-ties in wide rows", near_ties(300, 37, 70, 0.2f, 1e-4f, 8)},
        {"rounded near-ties", rounded_near_ties(3, 31)},
        {"few rows of very many columns, one query at a time", uniform(4, 200000, 3, 2, 13)},
    };
    for (const Case& c : cases) {
        const Problem& p = c.p;
        // The last copy of each row: a hint that ties with the nearest row at a higher index.
        std::vector<std::uint64_t> last_copy(p.n);
        for (std::uint64_t j = 0; j < p.n; ++j) {
            last_copy[j] = j;
            for (std::uint64_t k = p.n; k-- > j + 1;) {
                if (std::equal(p.rows.begin() + k * p.d, p.rows.begin() + (k + 1) * p.d,
                               p.rows.begin() + j * p.d)) {
                    last_copy[j] = k;
                    break;
                }
            }
        }
        const std::vector<NearestPair> cold = p.find_all(NearestSearch(p.data(), SearchOptions{}));
        std::mt19937_64 rng(5);
        std::vector<std::vector<SearchHint>> hint_sets(5, std::vector<SearchHint>(p.m()));
        for (std::uint64_t i = 0; i < p.m(); ++i) {
            hint_sets[0][i] = p.hint(cold[i].second_index, cold[i].best_index);
            hint_sets[1][i] = p.hint(last_copy[cold[i].best_index], last_copy[cold[i].second_index]);
            std::uint64_t a = rng() % p.n, b = rng() % p.n;
            while (p.classes[b] != p.classes[a]) b = rng() % p.n;
            hint_sets[2][i] = p.hint(a, b);
            hint_sets[3][i] = p.hint(rng() % p.n, rng() % p.n);
            // No row, and a row whose index is out of range.
            hint_sets[4][i] = SearchHint{.first = {},
                                         .second = {.row = p.rows.data(),
                                                    .index = static_cast<std::uint32_t>(p.n + i),
                                                    .cls = p.classes[0]}};
        }
        hint_sets.push_back(pairs_by_score(p));
        for (const SearchOptions& o : every_option()) {
            const NearestSearch search(p.data(), o);
            for (std::size_t h = 0; h < hint_sets.size(); ++h) {
                SCOPED_TRACE(testing::Message() << c.what << ", " << name(o) << ", hint set " << h);
                expect_literal(p, p.find_all(search, hint_sets[h]));
            }
        }
    }
}

// A search given no half norms works out the same ones (the trees for their rows, the hinted
// rows as they come, the bound over all rows), so it returns the same records bit for bit,
// path choice and non-finite rows included, serial or on the pool.
TEST(NearestSearch, WithoutHalfNormsTheSameRecords) {
    Problem odd{.n = 5,
                .d = 2,
                .rows = {0.0f, 0.0f, NOT_A_NUMBER, 0.1f, 0.5f, 0.5f, 1e30f, 0.0f, -0.5f, 0.25f},
                .classes = {0, 1, 1, 1, 0},
                .half = {},
                .queries = {0.4f, 0.4f, 1e-3f, 0.0f, -0.5f, 0.3f}};
    odd.half = half_squared_norms(odd.rows, odd.n, odd.d);
    struct Case {
        const char* what;
        Problem p;
    };
    const Case cases[] = {
        {"uniform plane", uniform(3000, 2, 150, 3, 31)},
        {"near-ties in the plane", near_ties(3000, 2, 150, 0.25f, 2e-3f, 32)},
        {"ties at eight columns", tie_heavy(2000, 8, 100, 4, 33)},
        {"near-ties at eight columns", near_ties(2000, 8, 100, -0.3f, 1e-4f, 34)},
        {"a NaN row and an overflowing half norm", odd},
        {"few rows of very many columns, one query at a time", uniform(4, 200000, 3, 2, 35)},
    };
    for (const Case& c : cases) {
        const Problem& p = c.p;
        SearchData bare = p.data();
        bare.half_norms = {};
        const std::vector<SearchHint> hints = pairs_by_score(p);
        for (const SearchOptions& o : every_option_both_ways()) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << described(o));
            const NearestSearch given(p.data(), o), worked_out(bare, o);
            ASSERT_EQ(worked_out.path(), given.path());
            for (const bool hinted : {false, true}) {
                const std::vector<NearestPair> want = p.find_all(given, hinted ? hints : std::vector<SearchHint>{});
                const std::vector<NearestPair> got = p.find_all(worked_out, hinted ? hints : std::vector<SearchHint>{});
                ASSERT_NO_FATAL_FAILURE(expect_same_records(got, want));
            }
        }
    }
}

// p with every row of class 0 but the middle one, the only row of class 1.
Problem with_lone_row(Problem p) {
    std::fill(p.classes.begin(), p.classes.end(), 0u);
    p.classes[p.n / 2] = 1;
    return p;
}

// A search that owns its rows (the trees reorder them in place, the scan copies them into
// class order or moves them there in place, the classes go once grouped, the leaves keep
// half norms or work them out) returns the records of one that reads them where they are,
// and takes its own records as hints, as the engine gives them, without a change.
TEST(NearestSearch, OwningItsRowsTheSameRecords) {
    struct Case {
        const char* what;
        Problem p;
    };
    const Case cases[] = {
        {"uniform plane", uniform(3000, 2, 150, 3, 41)},
        {"near-ties in the plane", near_ties(3000, 2, 150, 0.25f, 2e-3f, 42)},
        {"ties in three columns", tie_heavy(3000, 3, 150, 4, 43)},
        {"ties at eight columns", tie_heavy(2000, 8, 100, 4, 44)},
        {"one row", uniform(1, 2, 5, 1, 45)},
        {"300 classes", uniform(3000, 2, 60, 300, 46)},
        // A shared tree whose passes over its rows and nodes run in several tasks.
        {"one tree of many nodes", uniform(140000, 2, 30, 5, 47)},
        // Scanned rows put in class order: ties, many classes, a class of one row.
        {"ties at 24 columns", tie_heavy(3000, 24, 100, 3, 48)},
        {"near-ties at 64 columns", near_ties(2000, 64, 80, 0.2f, 1e-4f, 49)},
        {"40 classes at 16 columns", uniform(3000, 16, 60, 40, 50)},
        {"a class of one row in the middle", with_lone_row(uniform(500, 16, 60, 1, 51))},
    };
    // And again with the scanned rows moved into class order in place: not for the trees,
    // nor without half norms kept, where no rows are put in class order.
    std::vector<SearchOptions> options = every_option_both_ways();
    for (const SearchOptions& copied : std::vector<SearchOptions>(options)) {
        SearchOptions moved = copied;
        moved.in_order_copy_bytes = 0;
        if (copied.path != SearchPath::tree && copied.layout != SearchLayout::compact) options.push_back(moved);
    }
    for (const Case& c : cases) {
        const Problem& p = c.p;
        for (const SearchOptions& o : options) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << described(o));
            const NearestSearch owning(SearchRows{.n = p.n, .d = p.d, .points = p.rows, .classes = p.classes}, o);
            EXPECT_EQ(owning.path(), NearestSearch(p.data(), o).path());
            EXPECT_TRUE(owning.data().classes.empty());
            const std::vector<NearestPair> cold = p.find_all(owning);
            expect_literal(p, cold);
            std::vector<SearchHint> hints(p.m());
            for (std::uint64_t i = 0; i < p.m(); ++i) {
                hints[i] = cold[i].hint();
                // The rows the records name hold those rows' values.
                if (cold[i].found()) {
                    ASSERT_TRUE(std::equal(p.rows.begin() + cold[i].second_index * p.d,
                                           p.rows.begin() + (cold[i].second_index + 1) * p.d,
                                           cold[i].second_row));
                }
            }
            expect_literal(p, p.find_all(owning, hints));
        }
    }
}

// A search spread over the pool cuts each class's rows into parts (the fused path) or its
// queries (the tree path); the parts' nearest rows reduce to the records of a search that
// goes through every row in one, ties across the cuts included, with or without hints, over
// rows read in place, without half norms, or owned and put in class order.
TEST(NearestSearch, SpreadOverThePoolTheSameRecords) {
    struct Case {
        const char* what;
        Problem p;
    };
    // Classes of several parts each (a part holds at least 2^16 values).
    const Case cases[] = {
        {"ties at sixteen columns", tie_heavy(24000, 16, 130, 3, 61)},
        {"near-ties at 64 columns", near_ties(9000, 64, 130, 0.2f, 1e-4f, 62)},
        {"uniform at 33 columns", uniform(16000, 33, 130, 2, 63)},
        {"ties in the plane (trees)", tie_heavy(6000, 2, 200, 3, 64)},
        // More classes than a wave of parts holds.
        {"ties at sixteen columns, 40 classes", tie_heavy(8000, 16, 130, 40, 65)},
    };
    const std::vector<SearchOptions> options = {
        SearchOptions{.path = SearchPath::fused},
        SearchOptions{.path = SearchPath::fused, .in_order_copy_bytes = 0},
        SearchOptions{.path = SearchPath::fused, .layout = SearchLayout::compact},
        SearchOptions{.path = SearchPath::tree},
        SearchOptions{.parallel = true},
    };
    for (const Case& c : cases) {
        const Problem& p = c.p;
        const std::vector<NearestPair> want = p.find_all(NearestSearch(p.data(), SearchOptions{}));
        expect_literal(p, want);
        std::vector<SearchHint> hints(p.m());
        for (std::uint64_t i = 0; i < p.m(); ++i)
            hints[i] = p.hint(want[i].best_index, want[i].second_index);
        for (const unsigned threads : {2u, 5u}) {
            const ThreadLimit limit(threads);
            for (const SearchOptions& o : options) {
                const NearestSearch given(p.data(), o);
                const NearestSearch owning(
                    SearchRows{.n = p.n, .d = p.d, .points = p.rows, .classes = p.classes}, o);
                for (const NearestSearch* search : {&given, &owning}) {
                    for (const bool hinted : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << c.what << ", " << described(o) << ", " << threads
                                     << " threads" << (search == &owning ? ", owning" : "")
                                     << (hinted ? ", hinted" : ""));
                        const std::vector<NearestPair> got =
                            p.find_all(*search, hinted ? hints : std::vector<SearchHint>{}, true);
                        ASSERT_NO_FATAL_FAILURE(expect_same_records(got, want));
                    }
                }
            }
        }
    }
}

TEST(NearestSearch, WideRowsInSlicesAndOneByOne) {
    // Few rows of very many columns: the queries go through the kernel in slices, or one by
    // one when not even one register group of them fits beside the rows.
    for (const Problem& p : {uniform(40, 20000, 60, 3, 12), uniform(4, 200000, 3, 2, 13)}) {
        SCOPED_TRACE(testing::Message() << "n=" << p.n << " d=" << p.d);
        for (const SearchOptions& o : every_option()) {
            SCOPED_TRACE(name(o));
            expect_literal(p, p.find_all(NearestSearch(p.data(), o)));
        }
    }
}

TEST(NearestSearch, PathChoice) {
    // Forced paths; the tree only where it can be built.
    const Problem low = uniform(5000, 2, 1, 3, 1);
    const Problem wide = uniform(500, 9, 1, 3, 1);
    EXPECT_EQ(NearestSearch(low.data(), {.path = SearchPath::tree}).path(), SearchPath::tree);
    EXPECT_EQ(NearestSearch(low.data(), {.path = SearchPath::fused}).path(), SearchPath::fused);
    EXPECT_EQ(NearestSearch(wide.data(), {.path = SearchPath::tree}).path(), SearchPath::fused);
    EXPECT_NE(NearestSearch(low.data(), {}).path(), SearchPath::automatic);
    // Non-finite rows keep the tree out.
    Problem odd = low;
    odd.rows[7] = INF;
    odd.half = half_squared_norms(odd.rows, odd.n, odd.d);
    EXPECT_EQ(NearestSearch(odd.data(), {.path = SearchPath::tree}).path(), SearchPath::fused);
    SearchData bare = odd.data();
    bare.half_norms = {};
    EXPECT_EQ(NearestSearch(bare, {.path = SearchPath::tree}).path(), SearchPath::fused);
    EXPECT_EQ(NearestSearch(bare, {.path = SearchPath::tree, .parallel = true}).path(), SearchPath::fused);
}

TEST(NearestSearch, InconsistentInputsAreFaults) {
    const Problem p = uniform(10, 2, 1, 2, 3);
    SearchData data = p.data();
    data.n = 11;
    EXPECT_THROW(NearestSearch(data, {}), Fault);
    data = p.data();
    data.half_norms = data.half_norms.first(9);
    EXPECT_THROW(NearestSearch(data, {}), Fault);
    data = p.data();
    data.d = 0;
    data.n = 0;
    data.points = {};
    data.classes = {};
    data.half_norms = {};
    EXPECT_THROW(NearestSearch(data, {}), Fault);
    Problem beyond = p;
    beyond.classes[3] = 10;  // class indices stay below the row count
    EXPECT_THROW(NearestSearch(beyond.data(), {}), Fault);
    const NearestSearch search(p.data(), {});
    std::vector<const float*> q(NearestSearch::MAX_QUERIES + 1, p.queries.data());
    std::vector<NearestPair> records(q.size());
    EXPECT_THROW(search.find(q.data(), q.size(), records.data()), Fault);
}

}  // namespace
}  // namespace vantrel
