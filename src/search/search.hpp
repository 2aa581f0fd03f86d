#pragma once
// Nearest-row search. The score s(q, j) = q . x_j - h_j ranks rows by distance:
// ||q - x_j||^2 = ||q||^2 - 2 s. Every score is one fixed function of the query and the row
// (see row_score), whichever way it is computed, so identical rows always tie exactly.
//
// A query needs its nearest row and the nearest row of a class other than that row's class.
// Rows are grouped by class: each class yields its nearest row to the query (highest score,
// lowest index among equal scores), and the classes' answers reduce to the pair. This is
// the outcome of feeding every row, in index order, to the rule "a higher score than the
// best takes the best (and the old best becomes the second when its class differs); else a
// higher score than the second, of another class than the best, takes the second".
// No score is kept beyond a kernel's registers and each query's running candidates.

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace vantrel {

inline constexpr std::uint32_t NO_CLASS = std::numeric_limits<std::uint32_t>::max();

// The rows one run searches, read-only for the whole run.
struct SearchData {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::span<const float> points;           // n x d, row-major
    std::span<const std::uint32_t> classes;  // n class indices
    std::span<const float> half_norms;       // n, half_squared_norms(points)
};

// How scores are found. The engine picks a path when automatic; the others force one,
// which the tests use to compare the paths.
enum class SearchPath : std::uint8_t {
    automatic,
    fused,  // every row of every class, scores compared in registers as they are made
    tree,   // a k-d tree per class, exact bounds (low d only; else it runs fused)
};

// Which SIMD copy of the fused kernel runs. best = the widest the processor has; the others
// force a copy (the tests run each one). A copy the processor lacks is a fault.
enum class SimdCopy : std::uint8_t { best, baseline, avx2, avx512 };

struct SearchOptions {
    SearchPath path = SearchPath::automatic;
    SimdCopy simd = SimdCopy::best;
    bool parallel = false;  // build on the thread pool (the result is the same either way)
};

// h_j = 0.5 * (x_j . x_j) for each of the n rows of the row-major n x d matrix: products
// added in single precision from column 0 up, so that equal rows have equal h.
std::vector<float> half_squared_norms(std::span<const float> data, std::uint64_t n, std::uint64_t d);

// The score of a row: a chain of single-precision fused multiply-adds from column 0 up,
// starting from 0, then h subtracted. Every search path gives exactly this: the SIMD copies
// with the processor's fused multiply-add, the baseline copy with the C library's fmaf,
// which rounds alike (once per step).
inline float row_score(const float* query, const float* row, std::uint64_t d, float half_norm) {
    float dot = 0.0f;
    for (std::uint64_t k = 0; k < d; ++k) dot = __builtin_fmaf(query[k], row[k], dot);
    return dot - half_norm;
}

// A class's nearest row to one query so far. index is meaningless while score is -inf.
struct ClassNearest {
    float score = -std::numeric_limits<float>::infinity();
    std::uint32_t index = std::numeric_limits<std::uint32_t>::max();

    // Takes row j when it is nearer, or as near with a lower index. NaN never enters.
    void offer(float s, std::uint32_t j) {
        if (s > score || (s == score && j < index)) {
            score = s;
            index = j;
        }
    }
};

// One query's search result: its nearest row and the nearest row of another class.
struct NearestPair {
    std::uint64_t best_index = 0;
    std::uint64_t second_index = 0;
    std::uint32_t best_class = NO_CLASS;
    float best_score = -std::numeric_limits<float>::infinity();
    float second_score = -std::numeric_limits<float>::infinity();

    bool found() const { return second_score > -std::numeric_limits<float>::infinity(); }

    // Adds class cls's nearest row; each class once. Higher scores rank first, then lower
    // indices. A class whose rows all scored -inf or NaN adds nothing.
    void merge(std::uint32_t cls, const ClassNearest& nearest) {
        const float s = nearest.score;
        if (!(s > -std::numeric_limits<float>::infinity())) return;
        const std::uint64_t j = nearest.index;
        if (s > best_score || (s == best_score && j < best_index)) {
            second_index = best_index;
            second_score = best_score;
            best_index = j;
            best_score = s;
            best_class = cls;
        } else if (s > second_score || (s == second_score && j < second_index)) {
            second_index = j;
            second_score = s;
        }
    }
};

// Two rows likely near a query, offered to it before any other row as real candidates (a
// point's previous pair, for one that moved a little): they give the search a tight bound
// from its start. The result does not depend on them. NO_ROW: no hint.
inline constexpr std::uint64_t NO_ROW = std::numeric_limits<std::uint64_t>::max();
struct SearchHint {
    std::uint64_t first = NO_ROW;
    std::uint64_t second = NO_ROW;
};

class SearchEngine;

// The search of one engine run: built once from the rows (grouping by class, trees), then
// asked for the records of blocks of queries, from any number of threads at once.
class NearestSearch {
public:
    // Queries per find() call at most.
    static constexpr std::uint64_t MAX_QUERIES = 128;

    NearestSearch(const SearchData& data, const SearchOptions& options);
    ~NearestSearch();
    NearestSearch(const NearestSearch&) = delete;
    NearestSearch& operator=(const NearestSearch&) = delete;

    // The path this search takes (never automatic), and the rows it searches.
    SearchPath path() const;
    const SearchData& data() const;

    // records[t] = the result for the d values at queries[t], t < count <= MAX_QUERIES.
    // Each record depends only on its own query, never on the others in the call, nor on
    // hints (hints[t] for queries[t], or none when null).
    void find(const float* const* queries, std::uint64_t count, NearestPair* records,
              const SearchHint* hints = nullptr) const;

private:
    std::unique_ptr<SearchEngine> engine_;
};

}  // namespace vantrel
