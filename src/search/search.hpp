#pragma once
// Nearest-row search. The score s(q, j) = q . x_j - h_j ranks rows by distance:
// ||q - x_j||^2 = ||q||^2 - 2 s. Every score is one fixed function of the query and the row
// (see row_score), whichever way it is computed, so identical rows always tie exactly. In
// single precision its error grows with |q| |x|, not with the distance, so scores only sift:
// rows whose score lies within a proven margin of the best are ranked by their exact key
// (exact_distance), and rows further below are never nearer.
//
// A query needs its nearest row and the nearest row of a class other than that row's class.
// Rows are grouped by class: each class yields its nearest row to the query (lowest exact
// key, lowest index among equal keys), and the classes' answers reduce to the pair. This is
// the outcome of feeding every row, in index order, to the rule "a lower key than the best
// takes the best (and the old best becomes the second when its class differs); else a lower
// key than the second, of another class than the best, takes the second".
// No score is kept beyond a kernel's registers and each query's running candidates.

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/fused_multiply_add.hpp"
#include "core/interruption.hpp"

namespace vantrel {

inline constexpr std::uint32_t NO_CLASS = std::numeric_limits<std::uint32_t>::max();

// The rows one run searches, read-only for the whole run.
struct SearchData {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::span<const float> points;           // n x d, row-major
    std::span<const std::uint32_t> classes;  // n class indices
    // n, half_squared_norms(points); or empty: the search works them out itself (see
    // SearchLayout).
    std::span<const float> half_norms;
};

// The rows of a run moved into its search, which may then use their memory as it likes: the
// classes are freed once the rows are grouped by class, and trees whose copy of the rows would
// not fit (see SearchLayout) put the points into their own order in place instead.
struct SearchRows {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::vector<float> points;           // n x d, row-major
    std::vector<std::uint32_t> classes;  // n class indices
};

// How scores are found. The engine picks a path when automatic; the others force one,
// which the tests use to compare the paths.
enum class SearchPath : std::uint8_t {
    automatic,
    fused,  // every row of every class, scores compared in registers as they are made
    tree,   // a k-d tree per class, exact bounds (low d only; else it runs fused)
};

// A copy of the search kernels, one of kernel_variants() (kernel_variant.hpp).
struct KernelVariant;

// What a search keeps beside its rows to save time. The engine takes the first that fits
// SearchOptions::side_bytes when automatic; the others force one, which the tests use to
// compare them. The records are the same whichever it keeps.
enum class SearchLayout : std::uint8_t {
    automatic,
    // The rows' half norms (4 bytes a row); trees copy the rows into their order, with leaves
    // of LEAF_ROWS rows.
    full,
    // As full, but trees put rows they own into their order in place instead of copying them
    // (slower, without a second copy of the rows; in streams, with 4 bytes a row while that
    // runs), their leaves larger where the nodes would not fit otherwise; a scan keeps full's
    // layout.
    placed,
    // No half norms kept: each is worked out where the row is scored, the same value (the
    // trees in their leaves, the scan a stretch of rows per block of queries); owned classes
    // narrowed to one or two bytes before the rows are grouped; trees with larger leaves
    // (lean_leaf_rows) that put owned rows into their order in place cycle by cycle (a bit a
    // row).
    compact,
};

struct SearchOptions {
    SearchPath path = SearchPath::automatic;
    // The kernel variant that runs: null for the widest the processor runs; the tests force
    // each one. A variant the processor lacks is a fault.
    const KernelVariant* simd = nullptr;
    bool parallel = false;  // build on the thread pool (the result is the same either way)
    // Checked while the trees are built and within long scans; when it stops the call, the
    // constructor or find() throws Interrupted. None: they run to their end.
    const Interruption* interruption = nullptr;
    SearchLayout layout = SearchLayout::automatic;
    // Bytes an automatic layout may take beside the rows at its peak, as the search estimates
    // them: the rest of a call's budget of 64 MiB beyond the rows is left
    // to the rest of the call. So many rows, or wide ones, take little more than their own
    // size, at some cost in time.
    std::uint64_t side_bytes = std::uint64_t{56} << 20;
    // Bytes of rows up to which a scan that owns its rows copies them into class order (on
    // the pool); more rows are moved into that order where they are, on one thread, without
    // a second copy. The tests lower it.
    std::uint64_t in_order_copy_bytes = std::uint64_t{32} << 20;
};

// h_j = 0.5 * (x_j . x_j) for each of the n rows of the row-major n x d matrix: products
// added in single precision from column 0 up, so that equal rows have equal h. parallel: on
// the thread pool (the same values).
std::vector<float> half_squared_norms(std::span<const float> data, std::uint64_t n,
                                      std::uint64_t d, bool parallel = false);

// One row's h, exactly as half_squared_norms gives it.
inline float half_squared_norm(const float* row, std::uint64_t d) {
    float sum = 0.0f;
    for (std::uint64_t k = 0; k < d; ++k) sum = sum + row[k] * row[k];
    return sum * 0.5f;
}

// The score of a row: a chain of single-precision fused multiply-adds from column 0 up,
// starting from 0, then h subtracted. Every search path gives exactly this: the kernel variants
// with the processor's fused multiply-add, or with fused_multiply_add's emulation where it has
// none, which rounds alike (once per step).
inline float row_score(const float* query, const float* row, std::uint64_t d, float half_norm) {
    float dot = 0.0f;
    for (std::uint64_t k = 0; k < d; ++k) dot = fused_multiply_add(query[k], row[k], dot);
    return dot - half_norm;
}

// The exact key that ranks rows: the squared distance from the query (d values, value k at
// query[k * stride]) to the row, in double precision from column 0 up. Differences of two
// floats and their squares are (nearly always) exact in double, so near-ties that scores in
// single precision cannot tell apart rank by their true distance.
inline double exact_distance(const float* query, std::uint64_t stride, const float* row,
                             std::uint64_t d) {
    double sum = 0.0;
    for (std::uint64_t k = 0; k < d; ++k) {
        const double t = static_cast<double>(query[k * stride]) - static_cast<double>(row[k]);
        sum += t * t;
    }
    return sum;
}

// How far row_score may lie from the exact q . x - 0.5 |x|^2, given an upper bound
// `magnitude` on A + B, A = sum_k |q_k x_k| and B = 0.5 |x|^2, in units u = 2^-24: the chain
// of d fused multiply-adds errs by at most d u A (one rounding per step, each on a partial sum
// below A), the half norm's d products and d - 1 additions by at most 2 d u B, the final
// subtraction by u (A + B); six more units cover the second-order terms and the
// double-precision arithmetic of the bound itself. Where values underflow, each operation
// errs by at most 2^-150 more: the absolute term covers that.
inline double rounding_margin(std::uint64_t d, double magnitude) {
    return static_cast<double>(2 * d + 6) * 0x1p-24 * magnitude + 0x1p-100;
}

// An upper bound on 0.5 |x|^2 over the rows, from their half norms (n values, d columns);
// +inf when one is not finite.
double largest_half_norm(std::span<const float> half_norms, std::uint64_t d);

// The same bound for the n rows of d values (row-major) from their values, keeping no half
// norm. parallel: on the thread pool (the same value).
double largest_half_norm(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                         bool parallel);

// One query's margin for ranking (d values; `largest` from largest_half_norm): with it, a row
// whose score lies more than the margin below another row's score is farther from the query
// by the exact key too. Covers the rounding of both scores and of exact_distance. +inf where
// scores may overflow: then no score rules a row out.
double ranking_margin(const float* query, std::uint64_t d, double largest);

// The lowest score a row may have and still be nearer than a row scoring `score`, for a
// query with ranking margin `margin`, rounded down; -inf when nothing can be ruled out.
inline float candidate_floor(float score, double margin) {
    constexpr float NONE = -std::numeric_limits<float>::infinity();
    const double floor = static_cast<double>(score) - margin;
    if (!(floor > -std::numeric_limits<double>::infinity()) ||
        !(score < std::numeric_limits<float>::infinity()))
        return NONE;
    const float rounded = static_cast<float>(floor);
    if (!(static_cast<double>(rounded) > floor)) return rounded;
    // One step down: rounded is finite here, as floor is at most a finite score.
    if (rounded == 0.0f) return -std::numeric_limits<float>::denorm_min();
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(rounded);
    return std::bit_cast<float>(rounded > 0.0f ? bits - 1 : bits + 1);
}

// A class's nearest row to one query so far, by the exact key (ties to the lower index).
// index is meaningless while row is null. Every path offers rows through here. The exact key
// is only worked out where scores cannot decide: rows whose scores differ by more than the
// margin rank by score alone.
struct ClassNearest {
    float score = -std::numeric_limits<float>::infinity();  // row_score of index
    double distance = std::numeric_limits<double>::infinity();  // exact_distance, when known
    std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
    bool known = false;                                     // distance holds index's key
    const float* row = nullptr;                             // index's d values
    float floor = -std::numeric_limits<float>::infinity();  // rows below it cannot matter
    double margin = 0.0;                                    // the query's ranking margin

    // Rows whose score is below the bar cannot be taken: a search skips them unseen.
    // This and offer are out of line: the kernel variants call them, and a copy must not build
    // its own instance of them, which the linker could keep for every caller.
    float bar() const;

    // Offers row j (d values at x, score s) for the query (value k at query[k * stride]), a
    // row whose score reached a bar of this search: taken when its exact key is lower, or
    // equal with a lower index. A NaN score never enters. Returns bar() as it is after.
    float offer(float s, const float* query, std::uint64_t stride, const float* x,
               std::uint64_t d, std::uint32_t j);

    // Offers other's row, the nearest of other rows of the same class for the same query (value
    // k at query[k * stride]), as that row itself would be offered: afterwards this holds the
    // class's nearest row over both sets of rows, whichever set each came from.
    void absorb(const ClassNearest& other, const float* query, std::uint64_t stride,
                std::uint64_t d) {
        if (other.row != nullptr && other.score >= bar())
            offer(other.score, query, stride, other.row, d, other.index);
    }

    // Works out the exact key of the row taken, if not yet known.
    void settle(const float* query, std::uint64_t stride, std::uint64_t d) {
        if (row != nullptr && !known) {
            distance = exact_distance(query, stride, row, d);
            known = true;
        }
    }

private:
    void take(float s, const float* x, std::uint32_t j, double e, bool exact) {
        score = s;
        row = x;
        index = j;
        distance = e;
        known = exact;
    }
};

// An index that names no row.
inline constexpr std::uint64_t NO_ROW = std::numeric_limits<std::uint64_t>::max();

// A row likely near a query, as a record of the same search names it: its d values, its
// index and its class. No values: no hint.
struct HintRow {
    const float* row = nullptr;
    std::uint32_t index = 0;
    std::uint32_t cls = NO_CLASS;
};

// Two rows offered to a query before any other row as real candidates (a point's previous
// pair, for one that moved a little): they give the search a tight bound from its start.
// The result does not depend on them. They carry their values and classes, so the search
// needs neither in row order once it is built.
struct SearchHint {
    HintRow first;
    HintRow second;
};

// One query's search result: its nearest row and the nearest row of another class.
struct NearestPair {
    std::uint64_t best_index = 0;
    std::uint64_t second_index = 0;
    std::uint32_t best_class = NO_CLASS;
    std::uint32_t second_class = NO_CLASS;
    float best_score = -std::numeric_limits<float>::infinity();    // row_score of best
    float second_score = -std::numeric_limits<float>::infinity();  // row_score of second
    double margin = 0.0;  // the query's ranking margin
    // The rows' exact keys, worked out only where their scores cannot rank them.
    double best_distance = std::numeric_limits<double>::infinity();
    double second_distance = std::numeric_limits<double>::infinity();
    bool best_known = false;
    bool second_known = false;
    const float* best_row = nullptr;  // d values; null while there is no best
    const float* second_row = nullptr;

    bool found() const { return second_row != nullptr; }

    // The pair as the hint of the query's next search.
    SearchHint hint() const {
        return SearchHint{.first = {.row = best_row,
                                    .index = static_cast<std::uint32_t>(best_index),
                                    .cls = best_class},
                          .second = {.row = second_row,
                                     .index = static_cast<std::uint32_t>(second_index),
                                     .cls = second_class}};
    }

    // Rows below this score cannot change the pair.
    float floor() const { return candidate_floor(second_score, margin); }

    // A fresh candidate for one class of this query, its floor from the pair.
    ClassNearest class_start() const {
        return ClassNearest{.floor = floor(), .margin = margin};
    }

    // Adds class cls's nearest row for the query (value k at query[k * stride]); each class
    // once. Lower exact keys rank first, then lower indices; as in ClassNearest, rows whose
    // scores differ by more than the margin rank by score, and exact keys are worked out only
    // for rows within it (nearest keeps the key it gets). A class none of whose rows was
    // taken adds nothing.
    void merge(std::uint32_t cls, ClassNearest& nearest, const float* query,
               std::uint64_t stride, std::uint64_t d);

private:
    // Whether nearest ranks before the held row (score s, key e when known, index j, values
    // at row); works out the keys it needs.
    bool ranks_before(ClassNearest& nearest, float s, double& e, bool& known, std::uint64_t j,
                      const float* row, const float* query, std::uint64_t stride,
                      std::uint64_t d) const;
};

class SearchEngine;

// The search of one engine run: built once from the rows (grouping by class, trees), then
// asked for the records of blocks of queries, from any number of threads at once.
class NearestSearch {
public:
    // Queries per find() call at most.
    static constexpr std::uint64_t MAX_QUERIES = 128;

    NearestSearch(const SearchData& data, const SearchOptions& options);
    // A search that owns its rows: data() then gives n and d only, its points are in the
    // search's own order and it has no classes. Records and hints carry the rows they name.
    NearestSearch(SearchRows rows, const SearchOptions& options);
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

    // The same records, the work of the one call spread over the thread pool: each class's
    // rows cut into cuts on the fused path, the queries on the tree path. For a call made
    // outside the pool's tasks (inside one it runs on that task's thread alone), where blocks
    // of queries are too few to give every thread one.
    void find_spread(const float* const* queries, std::uint64_t count, NearestPair* records,
                     const SearchHint* hints = nullptr) const;
    // The tasks of a find_spread call that hold a cut's work each: the cuts of the classes
    // with rows enough to fill one, or the threads of the pool on the tree path. For sizing
    // work, never for results.
    std::uint64_t spread_tasks() const;

private:
    std::unique_ptr<SearchEngine> engine_;
};

}  // namespace vantrel
