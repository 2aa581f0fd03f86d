#pragma once
// Nearest-row search. The score s(i, j) = q_i . x_j - h_j (single precision) ranks rows by
// distance: ||q - x||^2 = ||q||^2 - 2 s. Dot products come from cblas_sgemm in blocks of at
// most BLOCK_ELEMENTS scores.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vantrel {

inline constexpr std::uint64_t BLOCK_ELEMENTS = 8388608;  // 2^23 scores (32 MiB)
inline constexpr std::uint64_t NO_CLASS = std::numeric_limits<std::uint64_t>::max();

// h_j = 0.5 * (x_j . x_j) for each of the n rows of the row-major n x d matrix.
std::vector<float> half_squared_norms(std::span<const float> data, std::uint64_t n, std::uint64_t d);

// Running record of one query's search: its nearest row and the nearest row whose class
// differs from the nearest row's class.
struct NearestPair {
    std::uint64_t best_index = 0;
    std::uint64_t second_index = 0;
    std::uint64_t best_class = NO_CLASS;
    float best_score = -std::numeric_limits<float>::infinity();
    float second_score = -std::numeric_limits<float>::infinity();

    bool found() const { return second_score > -std::numeric_limits<float>::infinity(); }
};

// Feed one row to the record. Rows must arrive in increasing index order, which makes
// ties go to the lower index. NaN scores fail every comparison.
inline void update_nearest(NearestPair& p, std::uint64_t row, float score, std::uint64_t cls) {
    if (score > p.best_score) {
        if (cls != p.best_class) {
            p.second_index = p.best_index;
            p.second_score = p.best_score;
        }
        p.best_index = row;
        p.best_score = score;
        p.best_class = cls;
    } else if (score > p.second_score && cls != p.best_class) {
        p.second_index = row;
        p.second_score = score;
    }
}

// How one engine run partitions its m queries and n rows.
struct SearchPlan {
    bool direct;                  // one m x n product per iteration
    std::uint64_t rows_per_block;     // R (blocked mode)
    std::uint64_t queries_per_block;  // H (blocked mode)
};

SearchPlan plan_search(std::uint64_t m, std::uint64_t n);

// Scores of one tile at most (256 KiB): a task computes a tile's products and scans them
// while they are still in its core's L2 cache.
inline constexpr std::uint64_t TILE_SCORES = std::uint64_t{1} << 16;
// Queries of one tile at most: a full tile then still has TILE_SCORES / TILE_QUERIES rows,
// so that neither side of its product is thin.
inline constexpr std::uint64_t TILE_QUERIES = 128;
// Rows of one tile at most; tiles with few queries take more rows, up to this.
inline constexpr std::uint64_t TILE_ROWS = 2048;
// An iteration's queries are split into this many tiles at least, while a tile keeps
// SPLIT_QUERIES queries, so that a few hundred queries still give the cores work. Not more:
// every query tile reads all the rows again, which costs memory traffic when they are many.
inline constexpr std::uint64_t SPLIT_TILES = 4;
inline constexpr std::uint64_t SPLIT_QUERIES = 16;
// Tiles searched at once at most, so that the scores that exist at once never exceed
// BLOCK_ELEMENTS whatever the thread count.
inline constexpr std::uint64_t MAX_LIVE_TILES = BLOCK_ELEMENTS / TILE_SCORES;
// Query values one tile copies at most (64 KiB); a tile holds one query at least.
inline constexpr std::uint64_t TILE_QUERY_VALUES = 16384;

// The shape of the products of one iteration: its m queries split into ceil(m / queries)
// tiles, each searched against rows 0 ... n - 1 in row tiles of `rows` rows (the last ones
// shorter).
struct SearchTile {
    std::uint64_t queries;
    std::uint64_t rows;
};

// The tile for m queries, n rows of d values under the plan: within the plan's product
// (m x n when direct, queries_per_block x rows_per_block when blocked). The queries are
// chosen first (TILE_QUERIES, TILE_QUERY_VALUES, SPLIT_TILES), then the rows fill the tile
// up to TILE_SCORES and TILE_ROWS; both are spread evenly. It depends only on its arguments,
// never on threads, since a product's rounding may depend on its shape. A plan whose
// product exceeds BLOCK_ELEMENTS is a fault.
SearchTile tile_search(const SearchPlan& plan, std::uint64_t m, std::uint64_t n,
                       std::uint64_t d);

// Ids for the scan's chunk filter, one per row: equal ids imply equal classes (the converse
// need not hold). The class index itself when every class fits in 32 bits, else the row index.
std::vector<std::uint32_t> filter_ids(std::span<const std::uint64_t> classes);

// Feeds rows first_row ... first_row + count - 1 to the record, in increasing order, with
// score products[k] - half_norms[first_row + k]. products holds one query's count dot
// products; half_norms, classes and ids are indexed by absolute row. Chunks of rows that
// cannot change the record are skipped by a vectorised test before the scalar update.
void scan_rows(NearestPair& record, const float* products, std::uint64_t count,
               std::uint64_t first_row, const float* half_norms, const std::uint64_t* classes,
               const std::uint32_t* ids);

// products (q x r, row-major, ldc r) = queries (q x d) times the transpose of rows (r x d),
// one cblas_sgemm. Every size must be below 2^31.
void score_products(const float* queries, std::uint64_t q, const float* rows, std::uint64_t r,
                    std::uint64_t d, float* products);

// Runs body(begin, end) over disjoint sub-ranges that cover [0, count): on the default
// thread pool when parallel is set (grain = smallest range worth a task), else once on the
// calling thread. An exception thrown by body reaches the caller.
void for_each_range_impl(std::uint64_t count, bool parallel, std::uint64_t grain,
                         void (*call)(const void*, std::uint64_t, std::uint64_t),
                         const void* body);

template <class Body>
void for_each_range(std::uint64_t count, bool parallel, std::uint64_t grain, const Body& body) {
    for_each_range_impl(
        count, parallel, grain,
        [](const void* b, std::uint64_t begin, std::uint64_t end) {
            (*static_cast<const Body*>(b))(begin, end);
        },
        &body);
}

}  // namespace vantrel
