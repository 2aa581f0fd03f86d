#include "search/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

// The update rule, fed every row in index order: the record every search path must end with.
struct Literal {
    std::uint64_t best_index = 0;
    std::uint64_t second_index = 0;
    std::uint32_t best_class = NO_CLASS;
    float best_score = -INF;
    float second_score = -INF;

    void update(std::uint64_t row, float score, std::uint32_t cls) {
        if (score > best_score) {
            if (cls != best_class) {
                second_index = best_index;
                second_score = best_score;
            }
            best_index = row;
            best_score = score;
            best_class = cls;
        } else if (score > second_score && cls != best_class) {
            second_index = row;
            second_score = score;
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

    Literal literal(std::uint64_t i) const {
        Literal record;
        for (std::uint64_t j = 0; j < n; ++j)
            record.update(j, row_score(queries.data() + i * d, rows.data() + j * d, d, half[j]),
                          classes[j]);
        return record;
    }

    // Every query's record, MAX_QUERIES queries per call, with hints[i] for query i when
    // there are hints.
    std::vector<NearestPair> find_all(const NearestSearch& search,
                                      const std::vector<SearchHint>& hints = {}) const {
        std::vector<NearestPair> records(m());
        for (std::uint64_t first = 0; first < m(); first += NearestSearch::MAX_QUERIES) {
            const std::uint64_t count = std::min(NearestSearch::MAX_QUERIES, m() - first);
            std::vector<const float*> q(count);
            for (std::uint64_t t = 0; t < count; ++t) q[t] = queries.data() + (first + t) * d;
            search.find(q.data(), count, records.data() + first,
                        hints.empty() ? nullptr : hints.data() + first);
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
        ASSERT_EQ(got.found(), want.second_score > -INF);
    }
}

// Every path and every SIMD copy, as the tests force them.
std::vector<SearchOptions> every_option() {
    std::vector<SearchOptions> options;
    for (SimdCopy simd : {SimdCopy::baseline, SimdCopy::avx2, SimdCopy::avx512}) {
        if (simd == SimdCopy::avx2 && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")))
            continue;
        if (simd == SimdCopy::avx512 && !__builtin_cpu_supports("avx512f")) continue;
        options.push_back(SearchOptions{.path = SearchPath::fused, .simd = simd});
    }
    options.push_back(SearchOptions{.path = SearchPath::tree});
    options.push_back(SearchOptions{.path = SearchPath::tree, .simd = SimdCopy::baseline});
    options.push_back(SearchOptions{.path = SearchPath::automatic});
    return options;
}

std::string name(const SearchOptions& o) {
    const char* paths[] = {"automatic", "fused", "tree"};
    const char* copies[] = {"best", "baseline", "avx2", "avx512"};
    return std::string(paths[static_cast<int>(o.path)]) + "/" + copies[static_cast<int>(o.simd)];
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

// On random data every path and every copy returns the same records, bit for bit, and a
// query's record does not depend on the queries searched with it.
TEST(NearestSearch, PathsAndCopiesAgree) {
    struct Case {
        std::uint64_t n, d, m;
        std::uint32_t classes;
    };
    for (const Case& c : {Case{1, 2, 5, 1}, Case{7, 1, 100, 2}, Case{3000, 2, 300, 3},
                          Case{3000, 3, 100, 5}, Case{5000, 8, 100, 2}, Case{777, 13, 65, 3},
                          Case{2000, 128, 70, 4}, Case{40000, 2, 200, 2}}) {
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

// Hinted rows are only first candidates: whatever they are (the query's own pair, a later
// copy of its nearest row, rows of one class, far rows, rows out of range), every path and
// copy returns the records of a search without hints.
TEST(NearestSearch, HintsNeverChangeTheRecords) {
    struct Case {
        const char* what;
        std::uint64_t n, d, m;
        std::uint32_t classes;
    };
    const Case cases[] = {
        {"ties in the plane", 3000, 2, 200, 3},
        {"ties at eight columns", 2000, 8, 100, 4},
        {"ties in wide rows", 300, 37, 70, 3},
    };
    for (const Case& c : cases) {
        const Problem p = tie_heavy(c.n, c.d, c.m, c.classes, 23);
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
            hint_sets[0][i] = {.first = cold[i].second_index, .second = cold[i].best_index};
            hint_sets[1][i] = {.first = last_copy[cold[i].best_index],
                               .second = last_copy[cold[i].second_index]};
            std::uint64_t a = rng() % p.n, b = rng() % p.n;
            while (p.classes[b] != p.classes[a]) b = rng() % p.n;
            hint_sets[2][i] = {.first = a, .second = b};
            hint_sets[3][i] = {.first = rng() % p.n, .second = rng() % p.n};
            hint_sets[4][i] = {.first = NO_ROW, .second = p.n + i};
        }
        for (const SearchOptions& o : every_option()) {
            const NearestSearch search(p.data(), o);
            for (std::size_t h = 0; h < hint_sets.size(); ++h) {
                SCOPED_TRACE(testing::Message() << c.what << ", " << name(o) << ", hint set " << h);
                expect_literal(p, p.find_all(search, hint_sets[h]));
            }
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
