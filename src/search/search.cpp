#include "search/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "core/checked.hpp"
#include "core/large_buffer.hpp"
#include "core/errors.hpp"
#include "core/per_thread.hpp"
#include "core/thread_pool.hpp"
#include "search/fused_scan.hpp"
#include "search/kd_tree.hpp"

namespace vantrel {

namespace {

// Rows [begin, end) into half. Eight rows at a time: their sums are independent chains, so
// the additions overlap instead of each waiting on the one before; each row is still added
// from column 0 up, as row_score's half norm must be.
void half_norms_of(const float* data, std::uint64_t d, std::uint64_t begin, std::uint64_t end,
                   float* half) {
    constexpr std::uint64_t G = 8;
    std::uint64_t j = begin;
    for (; j + G <= end; j += G) {
        const float* rows = data + j * d;
        float sum[G] = {};
        for (std::uint64_t k = 0; k < d; ++k)
#pragma GCC unroll 8
            for (std::uint64_t r = 0; r < G; ++r) {
                const float x = rows[r * d + k];
                sum[r] = sum[r] + x * x;
            }
        for (std::uint64_t r = 0; r < G; ++r) half[j + r] = sum[r] * 0.5f;
    }
    for (; j < end; ++j) half[j] = half_squared_norm(data + j * d, d);
}

// The half norms of the `count` rows listed in `rows`, in list order, into half: eight rows at
// a time, each added from column 0 up, as half_norms_of.
void listed_half_norms(const float* data, std::uint64_t d, const std::uint32_t* rows,
                       std::uint64_t count, float* half) {
    constexpr std::uint64_t G = 8;
    std::uint64_t i = 0;
    for (; i + G <= count; i += G) {
        const float* x[G];
        for (std::uint64_t r = 0; r < G; ++r) x[r] = data + std::uint64_t{rows[i + r]} * d;
        float sum[G] = {};
        for (std::uint64_t k = 0; k < d; ++k)
#pragma GCC unroll 8
            for (std::uint64_t r = 0; r < G; ++r) sum[r] = sum[r] + x[r][k] * x[r][k];
        for (std::uint64_t r = 0; r < G; ++r) half[i + r] = sum[r] * 0.5f;
    }
    for (; i < count; ++i) half[i] = half_squared_norm(data + std::uint64_t{rows[i]} * d, d);
}

// The bound of largest_half_norm from the largest half norm, or +inf when one is not finite.
double half_norm_bound(float largest, bool finite, std::uint64_t d) {
    if (!finite) return std::numeric_limits<double>::infinity();
    return static_cast<double>(largest) * (1.0 + static_cast<double>(2 * d + 2) * 0x1p-24) +
           0x1p-100;
}

}  // namespace

std::vector<float> half_squared_norms(std::span<const float> data, std::uint64_t n,
                                      std::uint64_t d, bool parallel) {
    check_length(data.size(), checked_mul(n, d), "data for the row norms");
    std::vector<float> half = make_buffer<float>(n);
    // About 64 Ki values per task.
    const std::uint64_t grain = std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / std::max<std::uint64_t>(d, 1));
    for_each_range(n, parallel && n > grain, grain, [&](std::uint64_t begin, std::uint64_t end) {
        half_norms_of(data.data(), d, begin, end, half.data());
    });
    return half;
}

// A half norm lies within 2 d u of 0.5 |x|^2 (or 2^-100 where it underflows).
double largest_half_norm(std::span<const float> half_norms, std::uint64_t d) {
    float largest = 0.0f;
    for (const float h : half_norms) {
        if (!std::isfinite(h)) return half_norm_bound(0.0f, false, d);
        largest = h > largest ? h : largest;
    }
    return half_norm_bound(largest, true, d);
}

double largest_half_norm(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                         bool parallel) {
    check_length(points.size(), checked_mul(n, d), "data for the row norms");
    // Fixed chunks of about 64 Ki values, each with its own largest value, so that the
    // answer does not depend on how the pool splits them.
    const std::uint64_t rows = std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / std::max<std::uint64_t>(d, 1));
    const std::uint64_t chunks = (n + rows - 1) / rows;
    std::vector<float> largest = make_buffer<float>(chunks);
    for_each_range(chunks, parallel && chunks > 1, 1, [&](std::uint64_t first, std::uint64_t last) {
        std::vector<float> half = make_buffer<float>(rows);
        for (std::uint64_t c = first; c < last; ++c) {
            const std::uint64_t begin = c * rows, end = std::min(n, begin + rows);
            half_norms_of(points.data() + begin * d, d, 0, end - begin, half.data());
            float top = 0.0f;
            // A NaN stays: it makes the bound infinite below.
            for (std::uint64_t j = 0; j < end - begin; ++j) top = half[j] > top || half[j] != half[j] ? half[j] : top;
            largest[c] = top;
        }
    });
    return largest_half_norm(largest, d);
}

// Rows r and j with exact keys e_r >= e_j (j ranks first) and scores s_r, s_j: each score lies
// within F = rounding_margin of q . x - 0.5 |x|^2 = (|q|^2 - D) / 2, D the true squared
// distance, and each key within E/2 of D/2 in score units, E = (d + 2) 2^-53 max D. With
// |x| <= R = sqrt(2 H) (H = largest half norm): A <= |q| R, B <= H, D <= |q|^2 + 2 |q| R + 2 H.
// So s_j >= s_r - 2F - E: a row scoring below the best score so far minus 2F + E is never first
// by the key. With A + B at 2^126 or more a partial sum may overflow and no bound holds: +inf,
// which rules nothing out (so does a NaN query).
double ranking_margin(const float* query, std::uint64_t d, double largest) {
    double q2 = 0.0;
    for (std::uint64_t k = 0; k < d; ++k) q2 += static_cast<double>(query[k]) * query[k];
    // Square roots rounded up by far more than their rounding.
    const double a = std::sqrt(q2) * std::sqrt(2.0 * largest) * (1.0 + 0x1p-40);
    const double b = largest;
    if (!(a + b < 0x1p126) || !(q2 < 0x1p1000)) return std::numeric_limits<double>::infinity();
    return 2.0 * rounding_margin(d, a + b) +
           static_cast<double>(d + 4) * 0x1p-53 * (q2 + 2.0 * a + 2.0 * b);
}

float ClassNearest::bar() const {
    const float own = row == nullptr ? -std::numeric_limits<float>::infinity()
                                     : candidate_floor(score, margin);
    return own > floor ? own : floor;
}

float ClassNearest::offer(float s, const float* query, std::uint64_t stride, const float* x,
                          std::uint64_t d, std::uint32_t j) {
    if (s != s) return bar();
    const double lead = static_cast<double>(s) - static_cast<double>(score);
    if (row != nullptr && !(lead > margin)) {
        if (-lead > margin) return bar();
        settle(query, stride, d);
        const double e = exact_distance(query, stride, x, d);
        if (!(e < distance || (e == distance && j < index))) return bar();
        take(s, x, j, e, true);
        return bar();
    }
    take(s, x, j, 0.0, false);
    return bar();
}

bool NearestPair::ranks_before(ClassNearest& nearest, float s, double& e, bool& known,
                               std::uint64_t j, const float* row, const float* query,
                               std::uint64_t stride, std::uint64_t d) const {
    if (row == nullptr) return true;
    const double lead = static_cast<double>(nearest.score) - static_cast<double>(s);
    if (lead > margin) return true;
    if (-lead > margin) return false;
    nearest.settle(query, stride, d);
    if (!known) {
        e = exact_distance(query, stride, row, d);
        known = true;
    }
    return nearest.distance < e || (nearest.distance == e && nearest.index < j);
}

void NearestPair::merge(std::uint32_t cls, ClassNearest& nearest, const float* query,
                        std::uint64_t stride, std::uint64_t d) {
    if (nearest.row == nullptr) return;
    // With a finite margin the query and the rows are finite, and so is every key; where
    // scores may overflow (an infinite margin) a key may not be, and such a row adds nothing.
    if (!(margin < std::numeric_limits<double>::infinity())) {
        nearest.settle(query, stride, d);
        if (!(nearest.distance < std::numeric_limits<double>::infinity())) return;
    }
    if (ranks_before(nearest, best_score, best_distance, best_known, best_index, best_row, query,
                     stride, d)) {
        second_index = best_index;
        second_score = best_score;
        second_distance = best_distance;
        second_known = best_known;
        second_row = best_row;
        second_class = best_class;
        best_index = nearest.index;
        best_score = nearest.score;
        best_distance = nearest.distance;
        best_known = nearest.known;
        best_row = nearest.row;
        best_class = cls;
    } else if (ranks_before(nearest, second_score, second_distance, second_known, second_index,
                            second_row, query, stride, d)) {
        second_index = nearest.index;
        second_score = nearest.score;
        second_distance = nearest.distance;
        second_known = nearest.known;
        second_row = nearest.row;
        second_class = cls;
    }
}

namespace {

// Rows grouped by class: class c's rows are order[offsets[c] .. offsets[c + 1]), in
// increasing index order until a tree, or a scan that moves its rows into class order where
// they are, reorders them.
struct ClassRows {
    std::vector<std::uint32_t> order;    // n row indices
    std::vector<std::uint32_t> offsets;  // classes + 1
};

// The n rows of the given classes (each below `classes`) grouped.
template <class Class>
ClassRows group(std::span<const Class> of, std::uint64_t n, std::uint32_t classes) {
    ClassRows grouped{make_large_buffer<std::uint32_t>(n), make_buffer<std::uint32_t>(classes + std::uint64_t{1})};
    for (const Class c : of) ++grouped.offsets[c + std::uint64_t{1}];
    for (std::uint32_t c = 0; c < classes; ++c) grouped.offsets[c + 1] += grouped.offsets[c];
    std::vector<std::uint32_t> next(grouped.offsets.begin(), grouped.offsets.end() - 1);
    for (std::uint64_t j = 0; j < n; ++j) grouped.order[next[of[j]]++] = static_cast<std::uint32_t>(j);
    return grouped;
}

// The checks on the data, then the number of classes.
std::uint32_t count_classes(const SearchData& data) {
    check_length(data.points.size(), checked_mul(data.n, data.d), "search rows");
    check_length(data.classes.size(), data.n, "search classes");
    if (!data.half_norms.empty()) check_length(data.half_norms.size(), data.n, "search half norms");
    if (data.d == 0) raise_fault("search with zero columns");
    const std::uint64_t n = data.n;
    if (n > std::numeric_limits<std::uint32_t>::max() - 1) raise_fault("too many rows for the search");
    std::uint32_t classes = 0;
    for (const std::uint32_t c : data.classes) {
        if (c >= n) raise_fault("class index beyond the row count");
        classes = std::max(classes, c + 1);
    }
    return classes;
}

ClassRows group_by_class(const SearchData& data) {
    return group(data.classes, data.n, count_classes(data));
}

// The same for classes the search owns, which it frees as it goes: where narrow, narrowed
// first to one or two bytes where they fit, so that they and the row order together take
// less than the classes and the order side by side.
ClassRows group_owned(const SearchData& data, std::vector<std::uint32_t>& owned, bool narrow) {
    const std::uint32_t classes = count_classes(data);
    const auto narrowed = [&]<class Class>(Class) {
        std::vector<Class> narrow = make_buffer<Class>(data.n);
        std::copy(owned.begin(), owned.end(), narrow.begin());
        owned = std::vector<std::uint32_t>();
        return group(std::span<const Class>(narrow), data.n, classes);
    };
    if (narrow && classes <= 0x100) return narrowed(std::uint8_t{});
    if (narrow && classes <= 0x10000) return narrowed(std::uint16_t{});
    ClassRows grouped = group(data.classes, data.n, classes);
    owned = std::vector<std::uint32_t>();
    return grouped;
}

// Average rows per class below which one tree per class costs more than it prunes.
constexpr std::uint64_t TREE_MIN_CLASS_ROWS = 32;

// Rows from which the trees, their building included, beat the fused scan, by column count,
// for overlapping classes and a few hundred to a few thousand points: a tree prunes less the
// more columns it has, so that it needs more rows to pay for its building.
std::uint64_t tree_min_rows(std::uint64_t d) {
    constexpr std::uint64_t from[TREE_MAX_D + 1] = {0, 2048, 2048, 2048, 50000,
                                                    100000, 200000, 300000, 1000000};
    return from[d];
}

// largest: largest_half_norm of the rows.
SearchPath choose_path(const SearchData& data, const SearchOptions& options,
                       std::uint64_t classes, double largest) {
    // A row with a NaN or an infinity has a NaN or infinite half norm, so finite half norms
    // (a finite bound) mean finite rows.
    const auto tree_fits = [&] {
        return data.d >= 1 && data.d <= TREE_MAX_D &&
               largest < std::numeric_limits<double>::infinity();
    };
    switch (options.path) {
        case SearchPath::tree:
            return tree_fits() ? SearchPath::tree : SearchPath::fused;
        case SearchPath::fused:
            return SearchPath::fused;
        case SearchPath::automatic:
            break;
    }
    if (data.d >= 1 && data.d <= TREE_MAX_D && data.n >= tree_min_rows(data.d) &&
        data.n >= classes * TREE_MIN_CLASS_ROWS && tree_fits())
        return SearchPath::tree;
    return SearchPath::fused;
}

// Transposed query values a thread holds at most beyond the rows' own size (4 MiB).
constexpr std::uint64_t SCRATCH_VALUES = std::uint64_t{1} << 20;
// Row values of a class that a block's scan goes over between two interruption checks
// (4 MiB): a few milliseconds for a full block, so that a block over many rows of many
// columns still stops promptly. Each query sees the rows in the same order however the scan
// is cut.
constexpr std::uint64_t CHECK_VALUES = std::uint64_t{1} << 20;

// Row values per cut of a spread search at least (256 KiB): enough work for a task, and a
// cut the size of a core's cache.
constexpr std::uint64_t CUT_VALUES = std::uint64_t{1} << 16;
// Cuts per thread at most in one wave of a spread search.
constexpr std::uint64_t WAVE_CUTS = 4;

// Rows per task of a pass that does little for each row.
constexpr std::uint64_t PASS_ROWS = std::uint64_t{1} << 16;

// Rows a scan over its own rows puts side by side in class order first: up to IN_ORDER_MAX_D
// columns, where rows read through the row list cost most (narrower rows take little time to
// read either way, and wider ones take long enough to score that the reads hide behind it).
constexpr std::uint64_t IN_ORDER_MAX_D = 64;

// About the most memory the layout takes beside the rows at its peak, for the data on the
// given path (a search that owns its rows or not): while the rows are grouped, the classes
// and the row list (4 bytes a row each); then the list, the half norms the search works out
// (trees keep theirs in any case), a scan's rows put in class order (copied, or moved with
// each row's class at hand), and the trees: a copy of the rows, which replaces rows the
// search owns as soon as it is made, and the forest (a shared tree with each row's class
// twice and a byte per node).
std::uint64_t layout_bytes(SearchLayout layout, std::uint32_t leaf_rows, const SearchData& data,
                           SearchPath path, bool owns, const SearchOptions& options) {
    const std::uint64_t n = data.n, d = data.d;
    const std::uint64_t per_row = checked_mul(n, sizeof(std::uint32_t));
    const std::uint64_t grouping = checked_mul(per_row, 2);
    const std::uint64_t rows = checked_mul(checked_mul(n, d), sizeof(float));
    const bool own_half = data.half_norms.empty();
    if (path == SearchPath::fused) {
        std::uint64_t bytes = own_half ? grouping : per_row;
        if (owns && own_half && d <= IN_ORDER_MAX_D)
            bytes = checked_add(bytes, rows <= options.in_order_copy_bytes ? rows + per_row : per_row);
        return std::max(grouping, bytes);
    }
    const bool in_place = owns && layout != SearchLayout::full;
    std::uint64_t forest = forest_side_bytes(n, d, leaf_rows, in_place, options.parallel);
    if (d <= MIXED_MAX_D) forest = checked_add(forest, checked_mul(n, 3));
    // Rows put in place take more than the terms above count, growing with the rows: a
    // margin of 4 bytes a row.
    std::uint64_t bytes = in_place ? checked_add(checked_mul(per_row, 2), forest)
                          : owns   ? std::max(rows, checked_add(per_row, forest))
                                   : checked_add(rows, checked_add(per_row, forest));
    return std::max(grouping, checked_add(per_row, bytes));
}

// A layout and the most rows per leaf of its trees.
struct Layout {
    SearchLayout layout;
    std::uint32_t leaf_rows;
};

// The layout the search takes (never automatic): the first that fits options.side_bytes of
// full, then placed for trees over owned rows, with leaves of LEAF_ROWS rows, then two and
// four times as large (fewer nodes, a little slower); else compact. Placed asked of a search
// that does not own its rows is full.
Layout choose_layout(const SearchData& data, const SearchOptions& options, bool owns,
                     std::uint32_t classes) {
    const Layout compact{.layout = SearchLayout::compact, .leaf_rows = lean_leaf_rows(data.d)};
    switch (options.layout) {
        case SearchLayout::automatic:
            break;
        case SearchLayout::compact:
            return compact;
        case SearchLayout::placed:
            return Layout{.layout = owns ? SearchLayout::placed : SearchLayout::full, .leaf_rows = LEAF_ROWS};
        case SearchLayout::full:
            return Layout{.layout = SearchLayout::full, .leaf_rows = LEAF_ROWS};
    }
    const SearchPath path = choose_path(data, options, classes, 0.0);
    const auto fits = [&](const Layout& l) {
        return layout_bytes(l.layout, l.leaf_rows, data, path, owns, options) <= options.side_bytes;
    };
    if (path == SearchPath::fused)
        return fits(Layout{.layout = SearchLayout::full, .leaf_rows = LEAF_ROWS})
                   ? Layout{.layout = SearchLayout::full, .leaf_rows = LEAF_ROWS}
                   : compact;
    for (const std::uint32_t scale : {1u, 2u, 4u}) {
        for (const SearchLayout layout : {SearchLayout::full, SearchLayout::placed}) {
            const Layout l{.layout = layout, .leaf_rows = scale * LEAF_ROWS};
            if ((owns || layout == SearchLayout::full) && fits(l)) return l;
        }
    }
    return compact;
}

// A query's warm start from its hints: the hinted rows and their scores, offered to their
// classes before any other row, and a floor for every class's rows.
struct WarmStart {
    HintRow rows[2];                 // a hinted row, or none
    float scores[2] = {0.0f, 0.0f};  // their row_score
    float floor = -std::numeric_limits<float>::infinity();
};

// margin: the query's ranking margin. half_by_index: the data's half norms are in row order
// (else each hinted row's is worked out from its values, the same value).
WarmStart warm_start(const SearchData& data, const float* query, const SearchHint* hint,
                     double margin, bool half_by_index) {
    WarmStart w;
    if (hint == nullptr) return w;
    const HintRow hinted[2] = {hint->first, hint->second};
    for (int k = 0; k < 2; ++k) {
        const HintRow& h = hinted[k];
        if (h.row == nullptr || h.index >= data.n) continue;
        // The score every path gives this row; a NaN score is never taken.
        const float half = data.half_norms.empty() || !half_by_index
                               ? half_squared_norm(h.row, data.d)
                               : data.half_norms[h.index];
        const float s = row_score(query, h.row, data.d, half);
        if (s != s) continue;
        w.rows[k] = h;
        w.scores[k] = s;
    }
    // With rows of two classes, the pair's second row is no farther than the farther of them:
    // whichever class holds the nearest row, the other's row is a candidate for the second.
    // A row scoring more than the margin below both is farther than both by the exact key,
    // so the floor keeps every row that ties with them.
    if (w.rows[0].row != nullptr && w.rows[1].row != nullptr && w.rows[0].cls != w.rows[1].cls)
        w.floor = candidate_floor(std::min(w.scores[0], w.scores[1]), margin);
    return w;
}

// One thread's working space for a find() call on the fused path.
struct FusedScratch {
    // The transposed queries, d x width from a cache line's start (see lanes()); grown on
    // use. The kernel loads whole vectors of them for every column: a vector that straddles
    // two cache lines costs two loads, a large share of the wide copy's time.
    std::vector<float> queries;
    std::vector<float> half;  // a stretch's half norms, where none is kept; grown on use
    alignas(64) float bounds[NearestSearch::MAX_QUERIES];
    ClassNearest nearest[NearestSearch::MAX_QUERIES];

    // Room for d x width transposed values from a cache line's start, which it returns.
    float* lanes(std::uint64_t d, std::uint64_t width) {
        const std::uint64_t spare = CACHE_LINE / sizeof(float) - 1;
        const std::uint64_t needed = checked_add(checked_mul(d, width), spare);
        if (queries.size() < needed) queries = make_buffer<float>(needed);
        return first_on_line(queries.data());
    }
};

}  // namespace

class SearchEngine {
public:
    SearchEngine(const SearchData& data, const SearchOptions& options)
        : SearchEngine(SearchRows{}, false, data, options) {}

    SearchEngine(SearchRows rows, const SearchOptions& options)
        : SearchEngine(std::move(rows), true, SearchData{}, options) {}

    SearchPath path() const { return path_; }
    const SearchData& data() const { return data_; }
    std::uint64_t spread_tasks() const {
        return path_ == SearchPath::tree ? pool_threads() : full_cuts();
    }

    void find(const float* const* queries, std::uint64_t count, NearestPair* records,
              const SearchHint* hints, bool spread) const {
        if (count > NearestSearch::MAX_QUERIES) raise_fault("search block too large");
        WarmStart warm[NearestSearch::MAX_QUERIES];
        for (std::uint64_t t = 0; t < count; ++t) {
            records[t] = NearestPair{.margin = ranking_margin(queries[t], data_.d, largest_half_norm_)};
            warm[t] = warm_start(data_, queries[t], hints ? hints + t : nullptr, records[t].margin,
                                 !in_order_);
        }
        if (path_ == SearchPath::tree && spread) {
            for_each_range(count, true, 1, [&](std::uint64_t first, std::uint64_t last) {
                find_tree(queries + first, last - first, records + first, warm + first);
            });
        } else if (path_ == SearchPath::tree) {
            find_tree(queries, count, records, warm);
        } else if (spread && count <= fused_fit()) {
            find_cuts(queries, count, records, warm);
        } else {
            find_fused(queries, count, records, warm);
        }
    }

private:
    // Over the owned rows (owns), else over the given data.
    SearchEngine(SearchRows owned, bool owns, const SearchData& given, const SearchOptions& options)
        : owned_(std::move(owned)),
          data_(owns ? SearchData{.n = owned_.n, .d = owned_.d, .points = owned_.points,
                                  .classes = owned_.classes, .half_norms = {}}
                     : given),
          layout_(choose_layout(data_, options, owns, count_classes(data_))),
          grouped_(owns ? group_owned(data_, owned_.classes, layout_.layout == SearchLayout::compact)
                        : group_by_class(data_)),
          own_half_norms_(keeps_half_norms() && (!tree_planned(options) || layout_.layout == SearchLayout::placed)
                              ? half_squared_norms(data_.points, data_.n, data_.d, options.parallel)
                              : std::vector<float>()),
          largest_half_norm_(largest_of(data_, own_half_norms_, options.parallel)),
          kernels_(&resolve_kernel_variant(options.simd)),
          interruption_(options.interruption),
          scratch_([] { return FusedScratch{}; }) {
        path_ = choose_path(data_, options, grouped_.offsets.size() - 1, largest_half_norm_);
        // Rows that are not all finite go to the scan after all, which reads the half norms.
        if (path_ == SearchPath::fused && own_half_norms_.empty() && keeps_half_norms())
            own_half_norms_ = half_squared_norms(data_.points, data_.n, data_.d, options.parallel);
        // Trees that put the rows in place take their half norms in row order with them.
        const bool in_place = path_ == SearchPath::tree && owns && layout_.layout != SearchLayout::full;
        if (!own_half_norms_.empty() && !in_place) data_.half_norms = own_half_norms_;
        // Grouped: from here on the classes come with the rows (records and hints).
        if (owns) data_.classes = {};
        if (path_ == SearchPath::fused && owns && in_order_pays()) arrange_in_order(options);
        // The scan reads every row's half norm in row order, or, compact, works out a
        // stretch's at a time. Trees over rows of their own put them into their order in place
        // unless full (slower than a copy, but without a second copy of the rows); other trees
        // copy them and their half norms. A compact shared tree would save little: per class.
        if (path_ != SearchPath::tree) return;
        const bool compact = layout_.layout == SearchLayout::compact;
        const std::span<float> rows = in_place ? std::span<float>(owned_.points) : std::span<float>();
        if (!compact && classes() <= MIXED_MAX_CLASSES && data_.d <= MIXED_MAX_D) {
            build_mixed(options, rows, owns);
        } else {
            forest_.emplace(make_forest(options, grouped_.offsets, rows, owns));
        }
        // Rows copied into the trees' order no longer lie in the owned rows, which are gone.
        if (owns && !in_place) data_.points = std::span<const float>(forest_->points(), data_.points.size());
    }

    // The forest over the grouped rows with these class offsets: in place over in_place
    // (the owned rows) when given, else over a copy.
    KdForest make_forest(const SearchOptions& options, std::span<const std::uint32_t> offsets,
                         std::span<float> in_place, bool owns) {
        const KdForestBuild build{.kernels = *kernels_, .parallel = options.parallel,
                                  .interruption = interruption_, .leaf_rows = layout_.leaf_rows};
        if (!in_place.empty())
            return KdForest::in_place(
                data_, grouped_.order, offsets, build,
                {.points = in_place, .half = std::move(own_half_norms_),
                 .placing = layout_.layout == SearchLayout::placed ? Placing::streams : Placing::cycles});
        return KdForest::copying(
            data_, grouped_.order, offsets, build,
            {.half = keeps_half_norms() ? CopiedHalfNorms::worked_out : CopiedHalfNorms::none,
             .release = released(owns, false)});
    }

    // The owned rows, for a forest that copies them and can then free them; else null.
    std::vector<float>* released(bool owns, bool in_place) {
        return owns && !in_place ? &owned_.points : nullptr;
    }

    // For few classes at few columns, one tree over the rows of all: a query then goes down
    // one tree instead of one per class, and near the boundary, where its two nearest classes
    // meet, a bar from both prunes almost as well as each class's own. classes_by_position_
    // holds the class of each row in the tree's order.
    // in_place: as KdForest's; owns: the search owns the rows, which a copy then replaces.
    void build_mixed(const SearchOptions& options, std::span<float> in_place, bool owns) {
        std::vector<std::uint8_t> class_of_row = make_buffer<std::uint8_t>(data_.n);
        const std::vector<std::uint32_t>& offsets = grouped_.offsets;
        for_each_range(data_.n, options.parallel, PASS_ROWS, [&](std::uint64_t first, std::uint64_t last) {
            // Position p of the grouped order holds a row of the class whose range holds p.
            auto c = static_cast<std::uint32_t>(
                std::upper_bound(offsets.begin(), offsets.end(), first) - offsets.begin() - 1);
            for (std::uint64_t p = first; p < last; ++p) {
                while (p >= offsets[c + 1]) ++c;
                class_of_row[grouped_.order[p]] = static_cast<std::uint8_t>(c);
            }
        });
        const std::uint32_t whole[2] = {0, static_cast<std::uint32_t>(data_.n)};
        forest_.emplace(make_forest(options, whole, in_place, owns));
        classes_by_position_ = make_buffer<std::uint8_t>(data_.n);
        for_each_range(data_.n, options.parallel, PASS_ROWS, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t i = first; i < last; ++i)
                classes_by_position_[i] = class_of_row[grouped_.order[i]];
        });
        forest_->mark_classes(classes_by_position_, options.parallel);
    }

    // Whether the scan should read its own rows side by side in class order: for narrow rows
    // kept with their half norms.
    bool in_order_pays() const {
        return data_.d <= IN_ORDER_MAX_D && !own_half_norms_.empty();
    }

    // The owned rows and their half norms put in class order, so that class c's rows take
    // positions offsets[c] .. offsets[c + 1]: the scan then reads each class's rows as one
    // stretch of memory instead of through the row list.
    void arrange_in_order(const SearchOptions& options) {
        if (checked_mul(data_.points.size(), sizeof(float)) <= options.in_order_copy_bytes)
            copy_in_order(options);
        else
            move_in_order();
        data_.points = owned_.points;
        data_.half_norms = own_half_norms_;
        in_order_ = true;
    }

    // A copy of the rows in the grouped order, made on the pool.
    void copy_in_order(const SearchOptions& options) {
        const std::uint64_t d = data_.d;
        std::vector<float> points = make_large_buffer<float>(data_.points.size());
        std::vector<float> half = make_buffer<float>(data_.n);
        const std::uint64_t grain = std::max<std::uint64_t>(1, PASS_ROWS / d);
        for_each_range(data_.n, options.parallel, grain,
                       [&](std::uint64_t first, std::uint64_t last) {
                           for (std::uint64_t p = first; p < last; ++p) {
                               const std::uint64_t j = grouped_.order[p];
                               std::copy_n(owned_.points.data() + j * d, d, points.data() + p * d);
                               half[p] = own_half_norms_[j];
                           }
                       });
        owned_.points = std::move(points);
        own_half_norms_ = std::move(half);
    }

    // The rows moved into class order where they are: the places of each class are filled
    // from the front, and a row found in another class's stretch swaps with the next free
    // place of its own, where it stays; every swap settles a row, and each class's places
    // are reached in turn, so that the moves go along one stretch per class. Within a class
    // the rows end up in another order than the grouped one, which grouped_.order then
    // lists: a row's records do not depend on where in its class's scan it comes.
    void move_in_order() {
        const std::uint64_t d = data_.d;
        const std::vector<std::uint32_t>& offsets = grouped_.offsets;
        std::vector<std::uint32_t>& order = grouped_.order;
        // The class of the row at each place, then each place's row, both as rows move.
        std::vector<std::uint32_t> class_at = make_large_buffer<std::uint32_t>(data_.n);
        for (std::uint32_t c = 0; c < classes(); ++c)
            for (std::uint64_t p = offsets[c]; p < offsets[c + 1]; ++p) class_at[order[p]] = c;
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
        float* const points = owned_.points.data();
        float* const half = own_half_norms_.data();
        for (std::uint32_t c = 0; c < classes(); ++c) {
            for (std::uint64_t p = next[c]; p < offsets[c + 1]; p = ++next[c]) {
                while (class_at[p] != c) {
                    const std::uint64_t q = next[class_at[p]]++;
                    std::swap_ranges(points + p * d, points + (p + 1) * d, points + q * d);
                    std::swap(half[p], half[q]);
                    std::swap(order[p], order[q]);
                    std::swap(class_at[p], class_at[q]);
                }
            }
        }
    }

    // Whether the search works out and keeps the rows' half norms: for rows given without
    // them, unless compact.
    bool keeps_half_norms() const {
        return data_.half_norms.empty() && layout_.layout != SearchLayout::compact;
    }

    // Whether the trees will search (unless a row is not finite): they work out the half norms
    // in their own order as they place the rows, so that none are kept in row order.
    bool tree_planned(const SearchOptions& options) const {
        return choose_path(data_, options, grouped_.offsets.size() - 1, 0.0) == SearchPath::tree;
    }

    static double largest_of(const SearchData& data, std::span<const float> own, bool parallel) {
        if (!own.empty()) return largest_half_norm(own, data.d);
        if (!data.half_norms.empty()) return largest_half_norm(data.half_norms, data.d);
        return largest_half_norm(data.points, data.n, data.d, parallel);
    }

    std::uint32_t classes() const { return static_cast<std::uint32_t>(grouped_.offsets.size() - 1); }

    // Class c's first candidate for a query: the record's floor, raised to the warm start's,
    // and the hinted rows of class c offered before any other, as the rows they are.
    ClassNearest class_start(const NearestPair& record, const WarmStart& warm, std::uint32_t c,
                             const float* query) const {
        ClassNearest nearest = record.class_start();
        nearest.floor = std::max(nearest.floor, warm.floor);
        for (int k = 0; k < 2; ++k) {
            const HintRow& h = warm.rows[k];
            if (h.row == nullptr || h.cls != c || !(warm.scores[k] >= nearest.bar())) continue;
            nearest.offer(warm.scores[k], query, 1, h.row, data_.d, h.index);
        }
        return nearest;
    }

    void find_tree(const float* const* queries, std::uint64_t count, NearestPair* records,
                   const WarmStart* warm) const {
        if (!classes_by_position_.empty()) return find_mixed(queries, count, records, warm);
        for (std::uint64_t t = 0; t < count; ++t) {
            for (std::uint32_t c = 0; c < classes(); ++c) {
                ClassNearest nearest = class_start(records[t], warm[t], c, queries[t]);
                forest_->search(c, queries[t], nearest);
                records[t].merge(c, nearest, queries[t], 1, data_.d);
            }
        }
    }

    void find_mixed(const float* const* queries, std::uint64_t count, NearestPair* records,
                    const WarmStart* warm) const {
        ClassNearest nearest[MIXED_MAX_CLASSES];
        const std::span<ClassNearest> all(nearest, classes());
        for (std::uint64_t t = 0; t < count; ++t) {
            for (std::uint32_t c = 0; c < classes(); ++c)
                nearest[c] = class_start(records[t], warm[t], c, queries[t]);
            forest_->search_mixed(queries[t], all);
            for (std::uint32_t c = 0; c < classes(); ++c)
                records[t].merge(c, nearest[c], queries[t], 1, data_.d);
        }
    }

    // Queries whose transposed copy fits the larger of SCRATCH_VALUES and the rows' own size,
    // in whole register groups.
    std::uint64_t fused_fit() const {
        const std::uint64_t group = kernels_->group;
        const std::uint64_t budget = std::max(SCRATCH_VALUES, data_.points.size());
        return budget / data_.d / group * group;
    }

    // The lanes of a block of `count` queries: whole register groups.
    std::uint64_t block_width(std::uint64_t count) const {
        const std::uint64_t group = kernels_->group;
        return (count + group - 1) / group * group;
    }

    // Queries go through the kernel in slices that fused_fit() allows; where not even one
    // register group fits (few rows of very many columns), one by one through row_score,
    // which gives the same scores.
    void find_fused(const float* const* queries, std::uint64_t count, NearestPair* records,
                    const WarmStart* warm) const {
        const std::uint64_t fit = fused_fit();
        if (fit == 0) {
            for (std::uint64_t t = 0; t < count; ++t)
                find_scalar(queries[t], records[t], warm[t]);
            return;
        }
        for (std::uint64_t first = 0; first < count; first += fit)
            find_slice(queries + first, std::min(fit, count - first), records + first,
                       warm + first);
    }

    void find_scalar(const float* query, NearestPair& record, const WarmStart& warm) const {
        const std::uint64_t d = data_.d;
        check_interruption(interruption_);
        for (std::uint32_t c = 0; c < classes(); ++c) {
            ClassNearest nearest = class_start(record, warm, c, query);
            float bar = nearest.bar();
            for (std::uint32_t i = grouped_.offsets[c]; i < grouped_.offsets[c + 1]; ++i) {
                const std::uint32_t j = grouped_.order[i];
                const std::uint64_t at = in_order_ ? i : j;  // the row's place
                const float* row = data_.points.data() + at * d;
                const float half = data_.half_norms.empty() ? half_squared_norm(row, d)
                                                            : data_.half_norms[at];
                const float score = row_score(query, row, d, half);
                if (score >= bar) bar = nearest.offer(score, query, 1, row, d, j);
            }
            record.merge(c, nearest, query, 1, d);
        }
    }

    // The count queries transposed into the scratch's lanes, width (a whole number of register
    // groups) lanes per column, pad lanes 0.
    const float* transpose(FusedScratch& s, const float* const* queries, std::uint64_t count,
                           std::uint64_t width) const {
        const std::uint64_t d = data_.d;
        float* const lanes = s.lanes(d, width);
        for (std::uint64_t k = 0; k < d; ++k) {
            float* lane = lanes + k * width;
            for (std::uint64_t t = 0; t < count; ++t) lane[t] = queries[t][k];
            std::fill(lane + count, lane + width, 0.0f);
        }
        return lanes;
    }

    // The start of class c's search for the block's lanes: each query's class_start (the
    // record as it is now), pad lanes taking nothing.
    void start_class(std::uint32_t c, const float* const* queries, std::uint64_t count,
                     const NearestPair* records, const WarmStart* warm,
                     const FusedBlock& block) const {
        for (std::uint64_t t = 0; t < block.width; ++t) {
            // Rows that cannot change the pair stay below the bar.
            block.nearest[t] = t < count ? class_start(records[t], warm[t], c, queries[t])
                                         : ClassNearest{};
            block.bounds[t] =
                t < count ? block.nearest[t].bar() : std::numeric_limits<float>::quiet_NaN();
        }
    }

    // Scans the grouped rows at positions begin .. end (of one class) for the block, a
    // stretch at a time between interruption checks; half: room for a stretch's half norms.
    void scan_positions(std::uint64_t begin, std::uint64_t end, const FusedBlock& block,
                        std::vector<float>& half) const {
        const std::uint64_t d = data_.d;
        const std::uint64_t stretch = std::max<std::uint64_t>(1, CHECK_VALUES / d);
        for (std::uint64_t first = begin; first < end; first += stretch) {
            if (first != begin) check_interruption(interruption_);
            const std::uint32_t* rows = grouped_.order.data() + first;
            const std::uint64_t length = std::min(stretch, end - first);
            if (in_order_) {
                fused_scan(*kernels_, data_.points.data() + first * d, d,
                           data_.half_norms.data() + first, rows, length, block,
                           RowLayout::in_order);
                continue;
            }
            if (!data_.half_norms.empty()) {
                fused_scan(*kernels_, data_.points.data(), d, data_.half_norms.data(), rows,
                           length, block);
                continue;
            }
            // No half norm kept: the stretch's, in its order.
            if (half.size() < length) half = make_buffer<float>(stretch);
            listed_half_norms(data_.points.data(), d, rows, length, half.data());
            fused_scan(*kernels_, data_.points.data(), d, half.data(), rows, length, block,
                       RowLayout::listed_half);
        }
    }

    void find_slice(const float* const* queries, std::uint64_t count, NearestPair* records,
                    const WarmStart* warm) const {
        const std::uint64_t d = data_.d;
        FusedScratch& s = scratch_.local();
        const std::uint64_t width = block_width(count);
        const float* const lanes = transpose(s, queries, count, width);
        const FusedBlock block{lanes, width, s.bounds, s.nearest};
        for (std::uint32_t c = 0; c < classes(); ++c) {
            const std::uint32_t begin = grouped_.offsets[c];
            const std::uint32_t end = grouped_.offsets[c + 1];
            if (begin == end) continue;
            start_class(c, queries, count, records, warm, block);
            scan_positions(begin, end, block, s.half);
            for (std::uint64_t t = 0; t < count; ++t)
                records[t].merge(c, s.nearest[t], lanes + t, width, d);
        }
    }

    // One class's rows at grouped positions begin .. end, a cut of a spread search.
    struct Cut {
        std::uint32_t cls;
        std::uint64_t begin;
        std::uint64_t end;
    };

    // Rows per cut of a spread search at least.
    std::uint64_t least_rows() const { return std::max<std::uint64_t>(1, CUT_VALUES / data_.d); }

    std::uint64_t class_rows(std::uint32_t c) const {
        return grouped_.offsets[c + 1] - grouped_.offsets[c];
    }

    // The cuts class c's rows are cut into: up to `threads` of at least least_rows() rows,
    // and one for a class with fewer rows (none for a class without).
    std::uint64_t cut_count(std::uint32_t c, std::uint64_t threads) const {
        const std::uint64_t rows = class_rows(c);
        return rows == 0 ? 0 : std::clamp<std::uint64_t>(rows / least_rows(), 1, threads);
    }

    // The cuts worth a task of their own: classes with fewer rows than a cut count for none.
    std::uint64_t full_cuts() const {
        const std::uint64_t threads = pool_threads();
        std::uint64_t total = 0;
        for (std::uint32_t c = 0; c < classes(); ++c)
            total += std::min(class_rows(c) / least_rows(), threads);
        return total;
    }

    // find_slice's records with the cuts of the classes searched at once on the pool, a wave
    // of whole classes at a time (at most WAVE_CUTS cuts per thread: the cuts' candidates
    // take room for every lane of the block). Each cut starts from the records as they are
    // before its wave: a lower floor than find_slice's (which rises with every class merged),
    // letting through only rows that cannot change the pair. A class's cuts then reduce to
    // its nearest row by the exact key (ties to the lower index), whatever the cut, and the
    // classes merge in order.
    void find_cuts(const float* const* queries, std::uint64_t count, NearestPair* records,
                    const WarmStart* warm) const {
        const std::uint64_t d = data_.d;
        const std::uint64_t width = block_width(count);
        const float* const lanes = transpose(scratch_.local(), queries, count, width);
        const std::uint64_t threads = pool_threads();
        const std::uint64_t most = checked_mul(WAVE_CUTS, threads);
        const std::uint64_t states = checked_mul(most, width);
        std::vector<ClassNearest> nearest = make_buffer<ClassNearest>(states);
        std::vector<float> bounds = make_buffer<float>(states);
        std::vector<Cut> wave;
        for (std::uint32_t c = 0; c < classes();) {
            wave.clear();
            for (; c < classes(); ++c) {
                const std::uint64_t cut = cut_count(c, threads);
                if (wave.size() + cut > most) break;
                const std::uint64_t begin = grouped_.offsets[c], rows = class_rows(c);
                for (std::uint64_t p = 0; p < cut; ++p)
                    wave.push_back(Cut{.cls = c, .begin = begin + rows * p / cut,
                                        .end = begin + rows * (p + 1) / cut});
            }
            for_each_range(wave.size(), true, 1, [&](std::uint64_t first, std::uint64_t last) {
                std::vector<float>& half = scratch_.local().half;
                for (std::uint64_t p = first; p < last; ++p) {
                    const FusedBlock block{lanes, width, bounds.data() + p * width,
                                           nearest.data() + p * width};
                    start_class(wave[p].cls, queries, count, records, warm, block);
                    scan_positions(wave[p].begin, wave[p].end, block, half);
                }
            });
            for (std::uint64_t p = 0; p < wave.size();) {
                ClassNearest* const whole = nearest.data() + p * width;
                std::uint64_t q = p + 1;
                for (; q < wave.size() && wave[q].cls == wave[p].cls; ++q)
                    for (std::uint64_t t = 0; t < count; ++t)
                        whole[t].absorb(nearest[q * width + t], lanes + t, width, d);
                for (std::uint64_t t = 0; t < count; ++t)
                    records[t].merge(wave[p].cls, whole[t], lanes + t, width, d);
                p = q;
            }
        }
    }

    SearchRows owned_;  // the rows a search owns, else empty
    SearchData data_;
    Layout layout_;  // never automatic
    ClassRows grouped_;
    // The rows' half norms in row order, when data came without them (see keeps_half_norms).
    std::vector<float> own_half_norms_;
    double largest_half_norm_;  // largest_half_norm of the rows
    const KernelVariant* kernels_;
    const Interruption* interruption_;  // none: never stops
    // Each find() call on the fused path uses its thread's scratch, made on first use.
    mutable PerThread<FusedScratch> scratch_;
    SearchPath path_ = SearchPath::fused;
    // The scan's rows and half norms are in class order (position p holds row
    // grouped_.order[p]), not in row order: see arrange_in_order.
    bool in_order_ = false;
    std::optional<KdForest> forest_;
    std::vector<std::uint8_t> classes_by_position_;  // n, for one tree over all classes
};

NearestSearch::NearestSearch(const SearchData& data, const SearchOptions& options)
    : engine_(std::make_unique<SearchEngine>(data, options)) {}

NearestSearch::NearestSearch(SearchRows rows, const SearchOptions& options)
    : engine_(std::make_unique<SearchEngine>(std::move(rows), options)) {}

NearestSearch::~NearestSearch() = default;

SearchPath NearestSearch::path() const { return engine_->path(); }

const SearchData& NearestSearch::data() const { return engine_->data(); }

void NearestSearch::find(const float* const* queries, std::uint64_t count,
                         NearestPair* records, const SearchHint* hints) const {
    engine_->find(queries, count, records, hints, false);
}

std::uint64_t NearestSearch::spread_tasks() const { return engine_->spread_tasks(); }

void NearestSearch::find_spread(const float* const* queries, std::uint64_t count,
                                NearestPair* records, const SearchHint* hints) const {
    engine_->find(queries, count, records, hints, true);
}

}  // namespace vantrel
