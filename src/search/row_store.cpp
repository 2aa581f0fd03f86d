#include "search/row_store.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/kept_buffers.hpp"
#include "core/large_buffer.hpp"
#include "core/thread_pool.hpp"
#include "search/kd_tree.hpp"

namespace vantrel {

namespace {

using Layout = RowStore::Layout;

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

}  // namespace

RowStore::~RowStore() {
    keep_buffer(owned_.points);
    keep_buffer(owned_.classes);
    keep_buffer(grouped_.order);
}

RowStore RowStore::borrowing(const SearchData& data, const SearchOptions& options) {
    return RowStore(SearchRows{}, false, data, options);
}

RowStore RowStore::owning(SearchRows rows, const SearchOptions& options) {
    return RowStore(std::move(rows), true, SearchData{}, options);
}

// The rows grouped first (the owned classes freed as they are), then the half norms that the
// path's layout keeps in row order, which also bound the scores; trees planned work theirs out
// in their own order as they place the rows instead, unless placed.
RowStore::RowStore(SearchRows owned, bool owns, const SearchData& given,
                   const SearchOptions& options)
    : owned_(std::move(owned)),
      owns_(owns),
      data_(owns ? SearchData{.n = owned_.n, .d = owned_.d, .points = owned_.points,
                              .classes = owned_.classes, .half_norms = {}}
                 : given),
      layout_(choose_layout(data_, options, owns, count_classes(data_))),
      grouped_(owns ? group_owned(data_, owned_.classes, layout() == SearchLayout::compact)
                    : group_by_class(data_)) {
    const bool tree_planned = choose_path(data_, options, classes(), 0.0) == SearchPath::tree;
    if (keeps_half_norms() && (!tree_planned || layout() == SearchLayout::placed))
        own_half_norms_ = half_squared_norms(data_.points, data_.n, data_.d, options.parallel);
    if (!own_half_norms_.empty())
        largest_half_norm_ = vantrel::largest_half_norm(own_half_norms_, data_.d);
    else if (!data_.half_norms.empty())
        largest_half_norm_ = vantrel::largest_half_norm(data_.half_norms, data_.d);
    else
        largest_half_norm_ =
            vantrel::largest_half_norm(data_.points, data_.n, data_.d, options.parallel);
    path_ = choose_path(data_, options, classes(), largest_half_norm_);
    lay_out(options);
}

// The scan reads every row's half norm (in row order, or in class order where its own rows
// are put side by side), or, compact, works out a stretch's at a time; rows that are not all
// finite go to the scan after all. Trees that place the rows take the half norms with them.
void RowStore::lay_out(const SearchOptions& options) {
    if (path_ == SearchPath::fused && own_half_norms_.empty() && keeps_half_norms())
        own_half_norms_ = half_squared_norms(data_.points, data_.n, data_.d, options.parallel);
    if (!own_half_norms_.empty() && !places_rows()) data_.half_norms = own_half_norms_;
    // Grouped: from here on the classes come with the rows (records and hints).
    if (owns_) data_.classes = {};
    // Narrow rows kept with their half norms are read side by side in class order.
    if (path_ == SearchPath::fused && owns_ && data_.d <= IN_ORDER_MAX_D &&
        !own_half_norms_.empty())
        arrange_in_order(options);
}

// For rows given without them, unless compact.
bool RowStore::keeps_half_norms() const {
    return data_.half_norms.empty() && layout() != SearchLayout::compact;
}

// Trees over rows of their own put them into their order in place unless full (slower than a
// copy, but without a second copy of the rows); other trees copy them and their half norms.
bool RowStore::places_rows() const {
    return path_ == SearchPath::tree && owns_ && layout() != SearchLayout::full;
}

RowStore::ForestRows RowStore::forest_rows() {
    const bool in_place = places_rows();
    return ForestRows{
        .data = data_,
        .order = grouped_.order,
        .place = {.points = in_place ? std::span<float>(owned_.points) : std::span<float>(),
                  .half = in_place ? std::move(own_half_norms_) : std::vector<float>(),
                  .placing = layout() == SearchLayout::placed ? Placing::streams : Placing::cycles},
        .copy = {.half = keeps_half_norms() ? CopiedHalfNorms::worked_out : CopiedHalfNorms::none,
                 .release = owns_ && !in_place ? &owned_.points : nullptr},
    };
}

void RowStore::rows_copied_to(const float* points) {
    if (owns_ && !places_rows()) data_.points = std::span<const float>(points, data_.points.size());
}

// The owned rows and their half norms put in class order, so that class c's rows take
// positions offsets[c] .. offsets[c + 1]: the scan then reads each class's rows as one
// stretch of memory instead of through the row list.
void RowStore::arrange_in_order(const SearchOptions& options) {
    if (checked_mul(data_.points.size(), sizeof(float)) <= options.in_order_copy_bytes)
        copy_in_order(options);
    else
        move_in_order();
    data_.points = owned_.points;
    data_.half_norms = own_half_norms_;
    in_order_ = true;
}

// A copy of the rows in the grouped order, made on the pool.
void RowStore::copy_in_order(const SearchOptions& options) {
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
    keep_buffer(owned_.points);  // for the next search's grouped copy
    owned_.points = std::move(points);
    own_half_norms_ = std::move(half);
}

// The rows moved into class order where they are: the places of each class are filled
// from the front, and a row found in another class's stretch swaps with the next free
// place of its own, where it stays; every swap settles a row, and each class's places
// are reached in turn, so that the moves go along one stretch per class. Within a class
// the rows end up in another order than the grouped one, which grouped_.order then
// lists: a row's records do not depend on where in its class's scan it comes.
void RowStore::move_in_order() {
    const std::uint64_t d = data_.d;
    const std::vector<std::uint32_t>& offsets = grouped_.offsets;
    std::vector<std::uint32_t>& order = grouped_.order;
    // The class of the row at each place, then each place's row, both as rows move.
    std::vector<std::uint32_t> class_at = make_large_buffer<std::uint32_t>(data_.n);
    const KeepOnExit keep_class_at(class_at);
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

}  // namespace vantrel
