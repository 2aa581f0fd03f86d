#pragma once
// The rows a search reads, whichever strategy searches them: owned (moved into the search,
// which may reorder them and free their classes) or borrowed (read where the caller keeps
// them), grouped by class, with or without their half norms, and laid out for the one path
// that searches them (see SearchLayout: the layout is chosen here, by the bytes it takes).

#include <cstdint>
#include <span>
#include <vector>

#include "search/kd_tree.hpp"
#include "search/search.hpp"

namespace vantrel {

// Rows grouped by class: class c's rows are order[offsets[c] .. offsets[c + 1]), in
// increasing index order until a tree, or a scan that moves its rows into class order where
// they are, reorders them.
struct ClassRows {
    std::vector<std::uint32_t> order;    // n row indices
    std::vector<std::uint32_t> offsets;  // classes + 1
};

class RowStore {
public:
    // Over the caller's rows, which must outlive the store.
    static RowStore borrowing(const SearchData& data, const SearchOptions& options);
    // Over rows of its own: data() then has no classes once they are grouped.
    static RowStore owning(SearchRows rows, const SearchOptions& options);

    // The rows' buffers are kept for the next search's (core/kept_buffers.hpp).
    ~RowStore();
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    // The path the rows are laid out for (never automatic).
    SearchPath path() const { return path_; }
    // The rows as the search reads them: points at positions (row order, class order when
    // in_order(), or the trees' order once a forest has placed or copied rows it owns); half
    // norms in row order (class order when in_order()), or empty where none is kept so.
    const SearchData& data() const { return data_; }
    std::uint64_t d() const { return data_.d; }
    std::uint32_t classes() const {
        return static_cast<std::uint32_t>(grouped_.offsets.size() - 1);
    }
    // Class c's rows at grouped positions begin(c) .. end(c).
    std::uint32_t begin(std::uint32_t c) const { return grouped_.offsets[c]; }
    std::uint32_t end(std::uint32_t c) const { return grouped_.offsets[c + 1]; }
    const ClassRows& grouped() const { return grouped_; }
    // Points and half norms are in class order: position p holds row grouped().order[p].
    bool in_order() const { return in_order_; }
    double largest_half_norm() const { return largest_half_norm_; }
    // The layout (never automatic) and the most rows per leaf of its trees.
    struct Layout {
        SearchLayout layout;
        std::uint32_t leaf_rows;
    };
    SearchLayout layout() const { return layout_.layout; }
    std::uint32_t leaf_rows() const { return layout_.leaf_rows; }

    // The half norm a hinted row (one of these rows, its values at hint.row) scores with on
    // every path.
    float hinted_half_norm(const HintRow& hint) const {
        return data_.half_norms.empty() || in_order_ ? half_squared_norm(hint.row, data_.d)
                                                     : data_.half_norms[hint.index];
    }

    // For the trees, which take the rows into their own order. What the forest is given:
    struct ForestRows {
        SearchData data;                 // the rows and half norms to copy, or to place
        std::span<std::uint32_t> order;  // grouped().order, which the trees reorder
        KdForestPlace place;             // the owned points to put in order where they are;
                                         // place.points empty: the forest copies the rows
        KdForestCopy copy;               // a copying forest's half norms and rows to free
    };
    ForestRows forest_rows();
    // After the forest is built: rows it copied now lie at points (the owned ones are gone).
    void rows_copied_to(const float* points);

private:
    RowStore(SearchRows owned, bool owns, const SearchData& given, const SearchOptions& options);
    void lay_out(const SearchOptions& options);
    bool keeps_half_norms() const;
    bool places_rows() const;
    void arrange_in_order(const SearchOptions& options);
    void copy_in_order(const SearchOptions& options);
    void move_in_order();

    SearchRows owned_;  // the rows a store owns, else empty
    bool owns_;
    SearchData data_;
    Layout layout_;
    ClassRows grouped_;
    // The rows' half norms, when data came without them (see keeps_half_norms): in row
    // order, or in class order with in_order_.
    std::vector<float> own_half_norms_;
    double largest_half_norm_;
    SearchPath path_;
    bool in_order_ = false;
};

}  // namespace vantrel
