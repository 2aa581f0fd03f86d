#include "search/kd_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"

namespace vantrel {

namespace {

// Entries of the search stack: one more than the deepest path. A split leaves at least an
// eighth of a node's rows on each side, so below 2^32 rows no path is longer than
// log(2^32) / log(8 / 7) < 167 nodes; in practice paths are near log2(n / LEAF_ROWS).
constexpr int STACK_DEPTH = 168;

// The rounding margin of every score in a tree for the query: the margin of the largest
// magnitude that a row of the root box can give. Every node's box lies in the root's, so
// one margin per search covers them all (a little wider than a node's own would be).
template <int D>
double tree_margin(const float* root_lo, const float* root_hi, const float* q) {
    double magnitude = 0.0;
    for (int k = 0; k < D; ++k) {
        const double m = std::max(std::fabs(static_cast<double>(root_lo[k])),
                                  std::fabs(static_cast<double>(root_hi[k])));
        magnitude += std::fabs(static_cast<double>(q[k])) * m + 0.5 * m * m;
    }
    return rounding_margin(D, magnitude);
}

// An upper bound on the score of any row inside the box [lo, hi] for the query, widened by
// the rounding margin: no row in the box can score above it. NaN for a NaN query, which
// then prunes nothing.
template <int D>
[[gnu::always_inline]] inline double box_bound(const float* lo, const float* hi, const float* q,
                                               double margin) {
    double bound = 0.0;
    for (int k = 0; k < D; ++k) {
        const double qk = q[k];
        const double l = lo[k];
        const double h = hi[k];
        // q x - x^2 / 2 is concave in x, highest at the point of [l, h] nearest to q.
        const double x = qk < l ? l : (qk > h ? h : qk);
        bound += qk * x - 0.5 * x * x;
    }
    // Past the largest float a score may be +inf, which no finite bound covers.
    bound += margin;
    return bound > static_cast<double>(std::numeric_limits<float>::max())
               ? std::numeric_limits<double>::infinity()
               : bound;
}

}  // namespace

namespace {

// Rows from which a subtree is built on a compact copy of its rows (at most LOCAL_ROWS x
// TREE_MAX_D values, 512 KiB, which stay in the core's cache) instead of through the row
// indices into the whole data.
constexpr std::uint32_t LOCAL_ROWS = 16384;
// Rows sampled to choose a large node's split.
constexpr std::uint32_t SPLIT_SAMPLE = 1024;

// Column k of a row of the whole data (Compact = false), or of a row of the compact copy.
template <bool Compact>
struct Coord {
    const float* points;
    std::uint64_t d;
    float operator()(std::uint32_t h, std::uint64_t k) const { return points[std::uint64_t{h} * d + k]; }
};

// A handle with its key in the split column, ordered by key, then handle: a strict order,
// so a split never depends on the selection's internals.
struct KeyedHandle {
    float key;
    std::uint32_t handle;
    bool operator<(const KeyedHandle& o) const {
        return key < o.key || (key == o.key && handle < o.handle);
    }
};

// Builds one class's tree: nodes with indices from 0 and their boxes.
class TreeBuilder {
public:
    TreeBuilder(const float* points, std::uint64_t d, std::uint32_t* rows, std::uint32_t leaf_rows,
                const Interruption* interruption)
        : points_(points),
          d_(d),
          rows_(rows),
          leaf_rows_(leaf_rows),
          interruption_(interruption),
          local_points_(make_buffer<float>(checked_mul(LOCAL_ROWS, d))),
          local_rows_(make_buffer<std::uint32_t>(LOCAL_ROWS)),
          local_order_(make_buffer<std::uint32_t>(LOCAL_ROWS)),
          local_keys_(make_buffer<KeyedHandle>(LOCAL_ROWS)),
          local_split_(make_buffer<std::uint32_t>(LOCAL_ROWS)) {}

    // The tree over rows_[offset .. offset + count), which it reorders, into nodes and boxes
    // (emptied first: a builder serves one class after another).
    void build_class(std::uint32_t offset, std::uint32_t count) {
        nodes.clear();
        boxes.clear();
        reserve_checked(nodes, checked_add(checked_mul(count / leaf_rows_ + 1, 4), 1));
        reserve_checked(boxes, checked_mul(nodes.capacity(), 2 * d_));
        build(rows_ + offset, count, offset, Coord<false>{points_, d_});
    }

    std::vector<KdNode> nodes;
    std::vector<float> boxes;  // per node: d lower then d upper bounds

private:
    std::uint32_t add_node(std::uint32_t offset, std::uint32_t count) {
        if (nodes.size() >= std::numeric_limits<std::uint32_t>::max()) raise_fault("k-d tree too large");
        nodes.push_back(KdNode{.begin = offset, .end = offset + count, .next = 0});
        boxes.resize(checked_add(boxes.size(), 2 * d_));
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    float* box(std::uint32_t node) { return boxes.data() + std::uint64_t{node} * 2 * d_; }

    // The bounds below for a column count known when compiled: the bounds stay in registers.
    template <int D, bool Compact>
    static void bounds_of(const std::uint32_t* handles, std::uint32_t count, std::uint32_t step,
                          const Coord<Compact>& coord, float* lo, float* hi) {
        float l[D], h[D];
        std::fill_n(l, D, std::numeric_limits<float>::infinity());
        std::fill_n(h, D, -std::numeric_limits<float>::infinity());
        for (std::uint32_t i = 0; i < count; i += step) {
            const float* row = coord.points + std::uint64_t{handles[i]} * D;
            float v[D];
            std::copy_n(row, D, v);
#pragma GCC unroll 8
            for (int k = 0; k < D; ++k) {
                l[k] = v[k] < l[k] ? v[k] : l[k];
                h[k] = v[k] > h[k] ? v[k] : h[k];
            }
        }
        std::copy_n(l, D, lo);
        std::copy_n(h, D, hi);
    }

    // Per-column bounds (d_ values into lo and into hi) of every step-th of the count rows;
    // returns the widest column, the first of equally wide ones.
    template <bool Compact>
    std::uint64_t column_bounds(const std::uint32_t* handles, std::uint32_t count,
                                std::uint32_t step, const Coord<Compact>& coord, float* lo,
                                float* hi) const {
        switch (d_) {
#define VANTREL_BOUNDS_CASE(D) \
    case D:                    \
        bounds_of<D>(handles, count, step, coord, lo, hi); \
        break;
            VANTREL_BOUNDS_CASE(1)
            VANTREL_BOUNDS_CASE(2)
            VANTREL_BOUNDS_CASE(3)
            VANTREL_BOUNDS_CASE(4)
            VANTREL_BOUNDS_CASE(5)
            VANTREL_BOUNDS_CASE(6)
            VANTREL_BOUNDS_CASE(7)
            VANTREL_BOUNDS_CASE(8)
#undef VANTREL_BOUNDS_CASE
            default:
                raise_fault("k-d tree for an unsupported dimension");
        }
        return widest(lo, hi);
    }

    // The widest column of the box lo, hi; the first of equally wide ones.
    std::uint64_t widest(const float* lo, const float* hi) const {
        std::uint64_t axis = 0;
        for (std::uint64_t k = 1; k < d_; ++k)
            if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
        return axis;
    }

    // A node's box as the union of its children's (at index + 1 and right): as tight as one
    // made from its rows, without another pass over them.
    void unite(std::uint32_t index, std::uint32_t right) {
        const float* a = box(index + 1);
        const float* b = box(right);
        float* out = box(index);
        for (std::uint64_t k = 0; k < d_; ++k) {
            out[k] = std::min(a[k], b[k]);
            out[d_ + k] = std::max(a[d_ + k], b[d_ + k]);
        }
    }

    // outer: d lower then d upper values that hold every row of the node (its parent's
    // outer box cut at the split), or null. The split column is the widest of it, so that
    // mostly only leaves pass over their rows for bounds; inner boxes are their children's
    // union.
    template <bool Compact>
    void build(std::uint32_t* handles, std::uint32_t count, std::uint32_t offset,
               const Coord<Compact>& coord, const float* outer = nullptr) {
        if constexpr (!Compact) {
            // Checked at every node above the compact subtrees: a class of millions of rows
            // takes about a second to build.
            check_interruption(interruption_);
            if (count <= LOCAL_ROWS) return build_local(offset, count);
            if (const std::uint32_t left = sample_split(handles, count, coord))
                return build_split(handles, count, offset, left, coord);
        }
        const std::uint32_t index = add_node(offset, count);
        if (count <= leaf_rows_) {
            column_bounds(handles, count, 1, coord, box(index), box(index) + d_);
            nodes[index].next = static_cast<std::uint32_t>(nodes.size());
            return;
        }
        float cut[2 * TREE_MAX_D];
        if (outer)
            std::copy_n(outer, 2 * d_, cut);
        else
            column_bounds(handles, count, 1, coord, cut, cut + d_);
        std::uint64_t axis = widest(cut, cut + d_);
        float split = 0.0f;
        std::uint32_t mid = count <= LOCAL_ROWS
                                ? split_local(handles, count, coord, outer != nullptr, cut, axis, split)
                                : 0;
        if (mid == 0) {
            mid = count / 2;
            if (count <= LOCAL_ROWS) {
                // The keys next to their handles while they are ordered.
                KeyedHandle* keyed = local_keys_.data();
                for (std::uint32_t i = 0; i < count; ++i)
                    keyed[i] = KeyedHandle{.key = coord(handles[i], axis), .handle = handles[i]};
                std::nth_element(keyed, keyed + mid, keyed + count);
                for (std::uint32_t i = 0; i < count; ++i) handles[i] = keyed[i].handle;
            } else {
                std::nth_element(handles, handles + mid, handles + count,
                                 [&coord, axis](std::uint32_t a, std::uint32_t b) {
                                     return KeyedHandle{.key = coord(a, axis), .handle = a} <
                                            KeyedHandle{.key = coord(b, axis), .handle = b};
                                 });
            }
            split = coord(handles[mid], axis);
        }
        build_children(index, handles, count, offset, coord, cut, axis, mid, split);
    }

    // The children of node index: rows before mid have keys up to split in column axis, rows
    // from mid on at least it; cut holds them all. The node's box is then their union.
    template <bool Compact>
    void build_children(std::uint32_t index, std::uint32_t* handles, std::uint32_t count,
                        std::uint32_t offset, const Coord<Compact>& coord, float* cut,
                        std::uint64_t axis, std::uint32_t mid, float split) {
        const float upper = cut[d_ + axis];
        cut[d_ + axis] = split;
        build(handles, mid, offset, coord, cut);
        const std::uint32_t right = static_cast<std::uint32_t>(nodes.size());
        cut[d_ + axis] = upper;
        cut[axis] = split;
        build(handles + mid, count - mid, offset + mid, coord, cut);
        unite(index, right);
        nodes[index].next = static_cast<std::uint32_t>(nodes.size());
    }

    // The middle of the box's extent in column axis.
    float middle_of(const float* cut, std::uint64_t axis) const {
        return 0.5f * cut[axis] + 0.5f * cut[d_ + axis];
    }

    // A split of a node of at most LOCAL_ROWS rows in one branch-free pass: at the middle of
    // its box; else, for rows that fill only part of the box they came in (inherited, at a
    // sparse edge of the data), at the middle of their own bounds (cut and axis then change
    // to those); else at the median of a sample of their keys. Returns the rows below split
    // in column axis, or 0 when each try leaves a side with less than an eighth of the rows
    // (many equal values): then the exact median splits.
    template <bool Compact>
    std::uint32_t split_local(std::uint32_t* handles, std::uint32_t count,
                              const Coord<Compact>& coord, bool inherited, float* cut,
                              std::uint64_t& axis, float& split) {
        split = middle_of(cut, axis);
        if (const std::uint32_t below = split_below(handles, count, coord, axis, split)) return below;
        if (inherited) {
            column_bounds(handles, count, 1, coord, cut, cut + d_);
            axis = widest(cut, cut + d_);
            split = middle_of(cut, axis);
            if (const std::uint32_t below = split_below(handles, count, coord, axis, split))
                return below;
        }
        split = sampled_median(handles, count, coord, axis);
        return split_below(handles, count, coord, axis, split);
    }

    // The median of at most 63 evenly spaced keys in column axis.
    template <bool Compact>
    static float sampled_median(const std::uint32_t* handles, std::uint32_t count,
                                const Coord<Compact>& coord, std::uint64_t axis) {
        constexpr std::uint32_t SAMPLE = 63;
        float keys[SAMPLE];
        const std::uint32_t step = count / SAMPLE + 1;
        std::uint32_t taken = 0;
        for (std::uint32_t i = 0; i < count; i += step) keys[taken++] = coord(handles[i], axis);
        std::nth_element(keys, keys + taken / 2, keys + taken);
        return keys[taken / 2];
    }

    // One branch-free pass that puts the rows whose key in column axis is below split first
    // (in their order), the others after them (in reverse order). Returns the rows below, or
    // 0, with the handles unchanged, when either side would keep less than an eighth of them.
    template <bool Compact>
    std::uint32_t split_below(std::uint32_t* handles, std::uint32_t count,
                              const Coord<Compact>& coord, std::uint64_t axis, float split) {
        std::uint32_t* sorted = local_split_.data();
        std::uint32_t below = 0, above = count;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t h = handles[i];
            const bool left = coord(h, axis) < split;
            sorted[below] = h;
            sorted[above - 1] = h;
            below += left ? 1u : 0u;
            above -= left ? 0u : 1u;
        }
        if (below < count / 8 || below > count - count / 8) return 0;
        std::copy_n(sorted, count, handles);
        return below;
    }

    // A node split at `left` rows: its box afterwards, as the union of its children's.
    void build_split(std::uint32_t* handles, std::uint32_t count, std::uint32_t offset,
                     std::uint32_t left, const Coord<false>& coord) {
        const std::uint32_t index = add_node(offset, count);
        build(handles, left, offset, coord);
        const std::uint32_t right = static_cast<std::uint32_t>(nodes.size());
        build(handles + left, count - left, offset + left, coord);
        unite(index, right);
        nodes[index].next = static_cast<std::uint32_t>(nodes.size());
    }

    // The split of a large node, which reaches its rows only through the whole data: the
    // widest column and the median of an evenly spaced sample of rows, then one partition
    // pass. Returns the rows on the left (below the median), or 0 when that would leave
    // either side with less than an eighth of the rows (many equal values): split exactly.
    std::uint32_t sample_split(std::uint32_t* handles, std::uint32_t count,
                               const Coord<false>& coord) const {
        const std::uint32_t step = count / SPLIT_SAMPLE + 1;
        float lo[TREE_MAX_D], hi[TREE_MAX_D], sample[SPLIT_SAMPLE];
        const std::uint64_t axis = column_bounds(handles, count, step, coord, lo, hi);
        std::uint32_t taken = 0;
        for (std::uint32_t i = 0; i < count; i += step) sample[taken++] = coord(handles[i], axis);
        std::nth_element(sample, sample + taken / 2, sample + taken);
        const float pivot = sample[taken / 2];
        // Branch free: each handle swaps with the first not below the pivot. The rows below
        // keep their order, and with it the scan's run through the data in index order.
        std::uint32_t left = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t h = handles[i];
            const bool below = coord(h, axis) < pivot;
            handles[i] = handles[left];
            handles[left] = h;
            left += below ? 1u : 0u;
        }
        if (left < count / 8 || left > count - count / 8) return 0;
        return left;
    }

    // The subtree over rows_[offset .. offset + count) from a compact copy of its rows.
    void build_local(std::uint32_t offset, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t row = rows_[offset + i];
            local_rows_[i] = row;
            local_order_[i] = i;
            std::copy_n(points_ + std::uint64_t{row} * d_, d_,
                        local_points_.data() + std::uint64_t{i} * d_);
        }
        build(local_order_.data(), count, offset, Coord<true>{local_points_.data(), d_});
        for (std::uint32_t i = 0; i < count; ++i) rows_[offset + i] = local_rows_[local_order_[i]];
    }

    const float* points_;
    std::uint64_t d_;
    std::uint32_t* rows_;
    std::uint32_t leaf_rows_;  // at least 1
    const Interruption* interruption_;
    // LOCAL_ROWS x d values of a subtree's rows, their row indices, the order being built
    // (positions into the copy) and the keys of a split.
    std::vector<float> local_points_;
    std::vector<std::uint32_t> local_rows_;
    std::vector<std::uint32_t> local_order_;
    std::vector<KeyedHandle> local_keys_;
    std::vector<std::uint32_t> local_split_;  // the handles of a split, reordered
};

}  // namespace

KdForest::KdForest(const SearchData& data, std::span<std::uint32_t> rows,
                   std::span<const std::uint32_t> offsets, const KernelCopy& kernels,
                   bool parallel, const Interruption* interruption, std::span<float> in_place,
                   std::vector<float> half, std::uint32_t leaf_rows)
    : data_(data), rows_(rows), kernels_(&resolve_kernel_copy(&kernels)) {
    if (data.d == 0 || data.d > TREE_MAX_D) raise_fault("k-d tree for an unsupported dimension");
    if (offsets.empty() || offsets.back() != rows.size()) raise_fault("class offsets do not cover the rows");
    if (rows.size() >= std::numeric_limits<std::uint32_t>::max()) raise_fault("too many rows for a k-d tree");
    const std::uint64_t classes = offsets.size() - 1;
    trees_ = std::vector<Tree>(classes);
    // Each class's tree on its own, on the pool when parallel.
    // The builder's scratch buffers are made once per range, not once per class.
    for_each_range(classes, parallel, 1, [&](std::uint64_t first, std::uint64_t last) {
        TreeBuilder builder(data.points.data(), data.d, rows.data(), std::max(leaf_rows, 1u),
                            interruption);
        for (std::uint64_t c = first; c < last; ++c) {
            if (offsets[c] == offsets[c + 1]) continue;
            builder.build_class(offsets[c], offsets[c + 1] - offsets[c]);
            trees_[c] = Tree{std::move(builder.nodes), std::move(builder.boxes)};
        }
    });
    if (in_place.empty())
        gather(data, parallel, interruption);
    else
        reorder(data, in_place, std::move(half), interruption);
}

// Rows come from all over the data: ten million take a few hundred milliseconds, so the
// interruption is checked between stretches of this many.
constexpr std::uint64_t GATHER_ROWS = 1 << 14;

void KdForest::gather(const SearchData& data, bool parallel, const Interruption* interruption) {
    const std::span<const std::uint32_t> rows = rows_;
    copy_ = make_buffer<float>(checked_mul(data.n, data.d));
    points_ = copy_.data();
    const bool keep = !data.half_norms.empty();
    if (keep) half_ = make_buffer<float>(data.n);
    for_each_range(data.n, parallel, GATHER_ROWS, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t from = first; from < last; from += GATHER_ROWS) {
            check_interruption(interruption);
            for (std::uint64_t i = from; i < std::min(last, from + GATHER_ROWS); ++i) {
                const std::uint64_t j = rows[i];
                const float* row = data.points.data() + j * data.d;
                std::copy_n(row, data.d, copy_.data() + i * data.d);
                if (keep) half_[i] = data.half_norms[j];
            }
        }
    });
}

void KdForest::reorder(const SearchData& data, std::span<float> points, std::vector<float> half,
                       const Interruption* interruption) {
    if (points.data() != data.points.data() || !data.half_norms.empty() ||
        !(half.empty() || half.size() == data.n))
        raise_fault("k-d tree reordering rows it does not hold");
    const std::uint64_t d = data.d;
    switch (d) {
#define VANTREL_REORDER_CASE(D) \
    case D:                     \
        permute<D>(points.data(), half, interruption); \
        break;
        VANTREL_REORDER_CASE(1)
        VANTREL_REORDER_CASE(2)
        VANTREL_REORDER_CASE(3)
        VANTREL_REORDER_CASE(4)
        VANTREL_REORDER_CASE(5)
        VANTREL_REORDER_CASE(6)
        VANTREL_REORDER_CASE(7)
        VANTREL_REORDER_CASE(8)
#undef VANTREL_REORDER_CASE
        default:
            raise_fault("k-d tree for an unsupported dimension");
    }
    points_ = points.data();
    half_ = std::move(half);
}

// Position i takes row rows_[i], cycle by cycle: each value is read before its place is
// written, so one row's values (and half norm) are held aside per cycle and one bit marks
// each place. A cycle is a chain of dependent reads all over the rows: about 100 ns a row at
// ten million rows, where copying them costs their memory twice.
template <int D>
void KdForest::permute(float* points, std::vector<float>& half,
                       const Interruption* interruption) const {
    const std::uint64_t n = rows_.size();
    std::vector<std::uint64_t> placed = make_buffer<std::uint64_t>(n / 64 + 1);
    const bool with_half = !half.empty();
    float held[D];
    float held_half = 0.0f;
    std::uint64_t moved = 0;
    for (std::uint64_t start = 0; start < n; ++start) {
        if (placed[start / 64] >> (start % 64) & 1) continue;
        std::copy_n(points + start * D, D, held);
        if (with_half) held_half = half[start];
        for (std::uint64_t to = start;;) {
            placed[to / 64] |= std::uint64_t{1} << (to % 64);
            if (++moved % GATHER_ROWS == 0) check_interruption(interruption);
            const std::uint64_t from = rows_[to];
            if (from == start) {
                std::copy_n(held, D, points + to * D);
                if (with_half) half[to] = held_half;
                break;
            }
            std::copy_n(points + from * D, D, points + to * D);
            if (with_half) half[to] = half[from];
            to = from;
        }
    }
}

namespace {

struct Pending {
    std::uint32_t node;
    double bound;
};

}  // namespace

// Two doubles side by side: the bounds of a node's two children are worked out together.
using TwoBounds = double __attribute__((vector_size(16)));
using TwoMasks = std::int64_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline TwoBounds select(TwoMasks mask, TwoBounds yes, TwoBounds no) {
    return reinterpret_cast<TwoBounds>((mask & reinterpret_cast<TwoMasks>(yes)) |
                                       (~mask & reinterpret_cast<TwoMasks>(no)));
}

// box_bound of the boxes a and b (each d lower then d upper bounds) at once: the same
// expression lane by lane, so the same values.
template <int D>
[[gnu::always_inline]] inline TwoBounds two_box_bounds(const float* a, const float* b,
                                                       const float* q, double margin) {
    TwoBounds bound = {0.0, 0.0};
    const TwoBounds half = {0.5, 0.5};
#pragma GCC unroll 8
    for (int k = 0; k < D; ++k) {
        const TwoBounds qk = {static_cast<double>(q[k]), static_cast<double>(q[k])};
        const TwoBounds l = {static_cast<double>(a[k]), static_cast<double>(b[k])};
        const TwoBounds h = {static_cast<double>(a[D + k]), static_cast<double>(b[D + k])};
        const TwoBounds x = select(qk < l, l, select(qk > h, h, qk));
        bound += qk * x - half * x * x;
    }
    const double largest = static_cast<double>(std::numeric_limits<float>::max());
    const double inf = std::numeric_limits<double>::infinity();
    bound += TwoBounds{margin, margin};
    return select(bound > TwoBounds{largest, largest}, TwoBounds{inf, inf}, bound);
}

template <int D, class Node>
void search_tree(const float* points, const float* half_norms, const std::uint32_t* rows,
                 const Node* nodes, const float* boxes, std::uint32_t root, const float* q,
                 ClassNearest& nearest, decltype(KernelCopy::leaf_scan) leaf) {
    // The bar changes only when a row is taken, which only a leaf does, and only rises: a
    // subtree whose bound is below it now is below it for the rest of the search. A bound
    // is compared as !(bound < bar), so that a NaN bound rules out nothing.
    float bar = nearest.bar();
    Pending stack[STACK_DEPTH];
    int top = 0;
    const float* root_box = boxes + std::uint64_t{root} * 2 * D;
    const double margin = tree_margin<D>(root_box, root_box + D, q);
    if (box_bound<D>(root_box, root_box + D, q, margin) < static_cast<double>(bar)) return;
    std::uint32_t at = root;
    for (;;) {
        const auto& node = nodes[at];
        if (node.next == at + 1) {
            bar = leaf(points, D, half_norms, rows, node.begin, node.end, q, bar, nearest);
        } else {
            const std::uint32_t left = at + 1;
            const std::uint32_t right = nodes[left].next;
            const TwoBounds b = two_box_bounds<D>(boxes + std::uint64_t{left} * 2 * D,
                                                  boxes + std::uint64_t{right} * 2 * D, q, margin);
            const bool take_left = !(b[0] < static_cast<double>(bar));
            const bool take_right = !(b[1] < static_cast<double>(bar));
            if (take_left && take_right) {
                if (top + 1 > STACK_DEPTH) raise_fault("k-d tree deeper than its search stack");
                // The more promising child first: it raises the bar sooner.
                const bool left_first = b[0] >= b[1];
                stack[top++] = left_first ? Pending{.node = right, .bound = b[1]}
                                          : Pending{.node = left, .bound = b[0]};
                at = left_first ? left : right;
                continue;
            }
            if (take_left || take_right) {
                at = take_left ? left : right;
                continue;
            }
        }
        // The next waiting subtree that the bar has not ruled out since it was put aside.
        for (;;) {
            if (top == 0) return;
            const Pending item = stack[--top];
            if (!(item.bound < static_cast<double>(bar))) {
                at = item.node;
                break;
            }
        }
    }
}

namespace {

// Scores worked out at a time in a leaf of the mixed tree.
constexpr std::uint32_t LEAF_CHUNK = 16;

// One query's candidates in every class of a mixed tree, and the bars they set.
class MixedCandidates {
public:
    explicit MixedCandidates(std::span<ClassNearest> nearest) : nearest_(nearest) {
        raise_floor();
    }

    // The lowest bar of the classes in `present` (bit c for class c), as it was at the last
    // raise_floor (bars only rise): a subtree of rows of those classes bounded below it
    // holds no row that matters.
    float lowest(std::uint8_t present) const { return lowest_[present]; }

    // Offers row j to its class c; returns whether it was offered.
    bool offer(std::uint32_t c, float s, const float* q, const float* x, std::uint64_t d,
               std::uint32_t j) {
        if (!(s >= bars_[c])) return false;
        bars_[c] = nearest_[c].offer(s, q, 1, x, d, j);
        return true;
    }

    // Every class's floor raised to the floor of the two classes whose rows score highest.
    void raise_floor() {
        float top = -std::numeric_limits<float>::infinity();
        float next = top;
        std::uint32_t held = 0;
        for (const ClassNearest& n : nearest_) {
            if (n.row == nullptr) continue;
            ++held;
            if (n.score > top) {
                next = top;
                top = n.score;
            } else if (n.score > next) {
                next = n.score;
            }
        }
        const float floor = held >= 2 ? candidate_floor(next, nearest_[0].margin)
                                      : -std::numeric_limits<float>::infinity();
        for (std::uint32_t c = 0; c < nearest_.size(); ++c) {
            if (floor > nearest_[c].floor) nearest_[c].floor = floor;
            bars_[c] = nearest_[c].bar();
        }
        // Each set of classes from the set without its lowest class.
        lowest_[0] = std::numeric_limits<float>::infinity();
        const std::uint32_t sets = 1u << nearest_.size();
        for (std::uint32_t m = 1; m < sets; ++m)
            lowest_[m] = std::min(lowest_[m & (m - 1)], bars_[std::countr_zero(m)]);
    }

private:
    std::span<ClassNearest> nearest_;
    float bars_[MIXED_MAX_CLASSES];
    float lowest_[1u << MIXED_MAX_CLASSES];
};

template <int D>
void search_mixed_tree(const float* points, const float* half_norms, const std::uint32_t* rows,
                       const std::uint8_t* classes, const KdNode* nodes,
                       const std::uint8_t* node_classes, const float* boxes, const float* q,
                       MixedCandidates& candidates, decltype(KernelCopy::leaf_scores) scores_of) {
    Pending stack[STACK_DEPTH];
    int top = 0;
    const double margin = tree_margin<D>(boxes, boxes + D, q);
    if (box_bound<D>(boxes, boxes + D, q, margin) <
        static_cast<double>(candidates.lowest(node_classes[0])))
        return;
    std::uint32_t at = 0;
    for (;;) {
        const KdNode& node = nodes[at];
        if (node.next == at + 1) {
            bool offered = false;
            float scores[LEAF_CHUNK];
            for (std::uint32_t first = node.begin; first < node.end; first += LEAF_CHUNK) {
                const std::uint32_t last = std::min(node.end, first + LEAF_CHUNK);
                scores_of(points, D, half_norms, first, last, q, scores);
                for (std::uint32_t i = first; i < last; ++i)
                    offered |= candidates.offer(classes[i], scores[i - first], q,
                                                points + std::uint64_t{i} * D, D, rows[i]);
            }
            if (offered) candidates.raise_floor();
        } else {
            const std::uint32_t left = at + 1;
            const std::uint32_t right = nodes[left].next;
            const TwoBounds b = two_box_bounds<D>(boxes + std::uint64_t{left} * 2 * D,
                                                  boxes + std::uint64_t{right} * 2 * D, q, margin);
            const bool take_left = !(b[0] < static_cast<double>(candidates.lowest(node_classes[left])));
            const bool take_right = !(b[1] < static_cast<double>(candidates.lowest(node_classes[right])));
            if (take_left && take_right) {
                if (top + 1 > STACK_DEPTH) raise_fault("k-d tree deeper than its search stack");
                const bool left_first = b[0] >= b[1];
                stack[top++] = left_first ? Pending{.node = right, .bound = b[1]}
                                          : Pending{.node = left, .bound = b[0]};
                at = left_first ? left : right;
                continue;
            }
            if (take_left || take_right) {
                at = take_left ? left : right;
                continue;
            }
        }
        for (;;) {
            if (top == 0) return;
            const Pending item = stack[--top];
            if (!(item.bound < static_cast<double>(candidates.lowest(node_classes[item.node])))) {
                at = item.node;
                break;
            }
        }
    }
}

}  // namespace

void KdForest::mark_classes(std::span<const std::uint8_t> classes) {
    if (trees_.size() != 1 || classes.size() != rows_.size())
        raise_fault("classes marked on a forest of class trees");
    const std::vector<KdNode>& nodes = trees_[0].nodes;
    node_classes_ = make_buffer<std::uint8_t>(nodes.size());
    // Depth first from the root: a node's children come after it.
    for (std::uint64_t i = nodes.size(); i-- > 0;) {
        const KdNode& node = nodes[i];
        std::uint8_t present = 0;
        if (node.next == i + 1) {
            for (std::uint32_t p = node.begin; p < node.end; ++p) {
                if (classes[p] >= MIXED_MAX_CLASSES) raise_fault("class beyond a mixed tree's");
                present |= static_cast<std::uint8_t>(1u << classes[p]);
            }
        } else {
            present = static_cast<std::uint8_t>(node_classes_[i + 1] | node_classes_[nodes[i + 1].next]);
        }
        node_classes_[i] = present;
    }
    classes_ = classes;
}

void KdForest::search_mixed(const float* query, std::span<ClassNearest> nearest) const {
    if (classes_.empty() || nearest.empty() || nearest.size() > MIXED_MAX_CLASSES)
        raise_fault("mixed search over a forest of class trees");
    const Tree& tree = trees_[0];
    if (tree.nodes.empty()) return;
    MixedCandidates candidates(nearest);
    const float* h = half_.empty() ? nullptr : half_.data();
    switch (data_.d) {
#define VANTREL_MIXED_CASE(D)                                                                    \
    case D:                                                                                      \
        return search_mixed_tree<D>(points_, h, rows_.data(), classes_.data(), tree.nodes.data(), \
                                    node_classes_.data(), tree.boxes.data(), query, candidates,   \
                                    kernels_->leaf_scores);
        VANTREL_MIXED_CASE(1)
        VANTREL_MIXED_CASE(2)
        VANTREL_MIXED_CASE(3)
        VANTREL_MIXED_CASE(4)
        VANTREL_MIXED_CASE(5)
        VANTREL_MIXED_CASE(6)
        VANTREL_MIXED_CASE(7)
        VANTREL_MIXED_CASE(8)
#undef VANTREL_MIXED_CASE
        default:
            raise_fault("k-d tree for an unsupported dimension");
    }
}

void KdForest::search(std::uint32_t c, const float* query, ClassNearest& nearest) const {
    const Tree& tree = trees_[c];
    if (tree.nodes.empty()) return;
    const float* points = points_;
    const std::uint32_t* rows = rows_.data();
    const KdNode* nodes = tree.nodes.data();
    const float* boxes = tree.boxes.data();
    const float* h = half_.empty() ? nullptr : half_.data();
    switch (data_.d) {
#define VANTREL_TREE_CASE(D)                                                         \
    case D:                                                                          \
        return search_tree<D>(points, h, rows, nodes, boxes, 0, query, nearest, \
                              kernels_->leaf_scan);
        VANTREL_TREE_CASE(1)
        VANTREL_TREE_CASE(2)
        VANTREL_TREE_CASE(3)
        VANTREL_TREE_CASE(4)
        VANTREL_TREE_CASE(5)
        VANTREL_TREE_CASE(6)
        VANTREL_TREE_CASE(7)
        VANTREL_TREE_CASE(8)
#undef VANTREL_TREE_CASE
        default:
            raise_fault("k-d tree for an unsupported dimension");
    }
}

}  // namespace vantrel
