#include "search/kd_tree.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>

#include "core/checked.hpp"
#include "core/dimension.hpp"
#include "core/large_buffer.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"


// Building the trees: the top splits of every class on the pool, then the subtrees of every
// class at once; and the rows put into the trees' order.
namespace vantrel {

namespace {

// One row's D values from `from` to `to`, value by value: a copy of 12 bytes would otherwise
// be a call to memmove.
template <int D>
[[gnu::always_inline]] inline void copy_row(const float* from, float* to) {
#pragma GCC unroll 8
    for (int k = 0; k < D; ++k) to[k] = from[k];
}

// `count` elements left uninitialised, the size checked: for buffers whose every element is
// written before it is read, which then cost no pass of their own.
template <class T>
std::unique_ptr<T[]> uninitialised(std::uint64_t count) {
    check_allocation(count, sizeof(T), std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T),
                     std::source_location::current());
    std::unique_ptr<T[]> buffer(new T[count]);
    advise_huge_pages(buffer.get(), count * sizeof(T));
    return buffer;
}

// Rows from which a subtree is built on a compact copy of its rows (at most LOCAL_ROWS rows,
// each with its values and its place in the copy, in two buffers that the splits move them
// between: 512 KiB up to three columns, which stay in the core's cache) instead of through
// the row indices into the whole data.
constexpr std::uint32_t LOCAL_ROWS = 16384;
// Rows sampled to choose a large node's split.
constexpr std::uint32_t SPLIT_SAMPLE = 1024;
// Fewer rows than LOCAL_ROWS in all still make several subtrees, so that a small forest
// (one tree over every class, say) is built on every core too: the tops split down to an
// eighth of the rows, but no further than TOP_MIN_ROWS. By the row count alone, so that the
// trees never depend on the threads.
constexpr std::uint32_t TOP_PIECES = 8;
constexpr std::uint32_t TOP_MIN_ROWS = 1024;

// The largest node left unsplit by the tops, for n rows in all.
std::uint32_t top_rows(std::uint64_t n) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(LOCAL_ROWS, std::max<std::uint64_t>(TOP_MIN_ROWS, n / TOP_PIECES)));
}
// In place of a top node's children: the node is the root of a subtree built on its own.
constexpr std::uint32_t NO_NODE = std::numeric_limits<std::uint32_t>::max();

// The widest column of the box lo, hi (d values each); the first of equally wide ones.
std::uint64_t widest(const float* lo, const float* hi, std::uint64_t d) {
    std::uint64_t axis = 0;
    for (std::uint64_t k = 1; k < d; ++k)
        if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    return axis;
}

// The middle of the box's extent (d lower then d upper values) in column axis.
float middle_of(const float* cut, std::uint64_t d, std::uint64_t axis) {
    return 0.5f * cut[axis] + 0.5f * cut[d + axis];
}

// A node's box (out) as the union of its children's (a, b): as tight as one made from its
// rows, without another pass over them.
void unite(const float* a, const float* b, float* out, std::uint64_t d) {
    for (std::uint64_t k = 0; k < d; ++k) {
        out[k] = std::min(a[k], b[k]);
        out[d + k] = std::max(a[d + k], b[d + k]);
    }
}

// A handle with its key in the split column, ordered by key, then handle: a strict order,
// so a split never depends on the selection's internals.
struct KeyedHandle {
    float key;
    std::uint32_t handle;
    bool operator<(const KeyedHandle& o) const {
        return key < o.key || (key == o.key && handle < o.handle);
    }
};

// --- The top of a class's tree: nodes of more than LOCAL_ROWS rows.

// A top node's rows: their indices into the whole data (n x d, row-major), and where their
// values are read. Aligned: the rows' values side by side in the indices' order (count x d),
// which the splits move in step with the indices, so that every pass runs through memory in
// order; else through the indices into the whole data.
template <bool Aligned>
struct TopRows {
    const float* points;      // the whole data; aligned: the node's values
    float* values;            // aligned: the node's values (the same as points); else null
    std::uint32_t* handles;   // count row indices
    std::uint64_t d;

    std::uint64_t index(std::uint32_t i) const { return Aligned ? i : handles[i]; }
    float key(std::uint32_t i, std::uint64_t axis) const { return points[index(i) * d + axis]; }
    // Swaps rows i and j (D: d, known when compiled).
    template <int D>
    void swap(std::uint32_t i, std::uint32_t j) const {
        std::swap(handles[i], handles[j]);
        if constexpr (Aligned) {
            float a[D], b[D];
            copy_row<D>(values + std::uint64_t{i} * D, a);
            copy_row<D>(values + std::uint64_t{j} * D, b);
            copy_row<D>(b, values + std::uint64_t{i} * D);
            copy_row<D>(a, values + std::uint64_t{j} * D);
        }
    }
};

// Per-column bounds of every step-th of the count rows; the bounds stay in registers.
template <int D, bool Aligned>
void listed_bounds(const TopRows<Aligned>& rows, std::uint32_t count, std::uint32_t step,
                   float* lo, float* hi) {
    float l[D], h[D];
    std::fill_n(l, D, std::numeric_limits<float>::infinity());
    std::fill_n(h, D, -std::numeric_limits<float>::infinity());
    for (std::uint32_t i = 0; i < count; i += step) {
        const float* row = rows.points + rows.index(i) * D;
        float v[D];
        copy_row<D>(row, v);
#pragma GCC unroll 8
        for (int k = 0; k < D; ++k) {
            l[k] = v[k] < l[k] ? v[k] : l[k];
            h[k] = v[k] > h[k] ? v[k] : h[k];
        }
    }
    std::copy_n(l, D, lo);
    std::copy_n(h, D, hi);
}

// The same for D columns (D values into lo and into hi); returns the widest column.
template <int D, bool Aligned>
std::uint64_t top_bounds(const TopRows<Aligned>& rows, std::uint32_t count, std::uint32_t step,
                         float* lo, float* hi) {
    listed_bounds<D>(rows, count, step, lo, hi);
    return widest(lo, hi, D);
}

// A node of the top of a class's tree.
struct TopNode {
    std::uint32_t offset;  // rows[offset .. offset + count)
    std::uint32_t count;
    // The children, indices of top nodes; NO_NODE: the node is the root of subtree `subtree`.
    std::uint32_t left = NO_NODE;
    std::uint32_t right = NO_NODE;
    std::uint32_t subtree = 0;
};

// A top node yet to split, with the box that its parent's exact split left it (inherited),
// whose widest column it then splits in turn.
struct Unsplit {
    std::uint32_t node;
    bool inherited;
    float cut[2 * TREE_MAX_D];
};

// How a top node splits: the rows on the left (0: it is a subtree's root), and after an exact
// split the boxes its children inherit.
struct TopSplit {
    std::uint32_t left = 0;
    bool exact = false;
    float left_cut[2 * TREE_MAX_D];
    float right_cut[2 * TREE_MAX_D];
};

// Branch free: each of rows[first .. last) swaps with the first not below the pivot. Returns
// first plus the rows below.
template <int D, bool Aligned>
std::uint32_t partition_rest(const TopRows<Aligned>& rows, std::uint32_t first, std::uint32_t last,
                             std::uint64_t axis, float pivot) {
    std::uint32_t left = first;
    for (std::uint32_t i = first; i < last; ++i) {
        const bool below = rows.key(i, axis) < pivot;
        rows.template swap<D>(i, left);
        left += below ? 1u : 0u;
    }
    return left;
}

// Rows whose places a block of the partition notes at once.
constexpr std::uint32_t PARTITION_BLOCK = 64;

// The places in rows[from ...) (forward) or rows[.. from] (backward) of the PARTITION_BLOCK
// rows there on the wrong side of the pivot, noted branch free; returns how many.
template <bool Aligned>
std::uint32_t misplaced(const TopRows<Aligned>& rows, std::uint32_t from, bool backward,
                        std::uint64_t axis, float pivot, std::uint32_t* places) {
    // The keys read in the block's order: aligned, d apart; else through the handles.
    const std::ptrdiff_t step = backward ? -1 : 1;
    const std::uint32_t* handle = rows.handles + from;
    const float* key = rows.points + (Aligned ? std::uint64_t{from} * rows.d : 0) + axis;
    const std::ptrdiff_t key_step = step * static_cast<std::ptrdiff_t>(rows.d);
    const bool want_below = backward;
    std::uint32_t found = 0;
#pragma GCC unroll 4
    for (std::uint32_t i = 0; i < PARTITION_BLOCK; ++i) {
        const float k = Aligned ? key[static_cast<std::ptrdiff_t>(i) * key_step]
                                : key[std::uint64_t{handle[static_cast<std::ptrdiff_t>(i) * step]} * rows.d];
        places[found] = from + static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(i) * step);
        found += (k < pivot) == want_below ? 1u : 0u;
    }
    return found;
}

// Puts the rows below the pivot first; returns them. From both ends in blocks: the rows
// misplaced in a block at each end are noted first, then swapped in pairs, so that only they
// move (each once) and no branch depends on a key; the middle left over, branch free too.
template <int D, bool Aligned>
std::uint32_t partition_top(const TopRows<Aligned>& rows, std::uint32_t count, std::uint64_t axis,
                            float pivot) {
    std::uint32_t left[PARTITION_BLOCK], right[PARTITION_BLOCK];
    std::uint32_t l = 0, r = count;  // rows[l .. r) not yet placed
    std::uint32_t left_found = 0, left_taken = 0, right_found = 0, right_taken = 0;
    while (r - l >= 2 * PARTITION_BLOCK) {
        if (left_taken == left_found) {
            left_found = misplaced(rows, l, false, axis, pivot, left);
            left_taken = 0;
        }
        if (right_taken == right_found) {
            right_found = misplaced(rows, r - 1, true, axis, pivot, right);
            right_taken = 0;
        }
        const std::uint32_t pairs = std::min(left_found - left_taken, right_found - right_taken);
        for (std::uint32_t k = 0; k < pairs; ++k)
            rows.template swap<D>(left[left_taken + k], right[right_taken + k]);
        left_taken += pairs;
        right_taken += pairs;
        if (left_taken == left_found) l += PARTITION_BLOCK;
        if (right_taken == right_found) r -= PARTITION_BLOCK;
    }
    // A block with misplaced rows left lies within rows[l .. r) still, with those it placed.
    return partition_rest<D>(rows, l, r, axis, pivot);
}

// The split of a large node: the widest column and the median of an evenly spaced sample of
// rows, then one partition pass. Returns the rows on the left (below the median), or 0 when
// that would leave either side with less than an eighth of the rows (many equal values).
template <int D, bool Aligned>
std::uint32_t sample_split(const TopRows<Aligned>& rows, std::uint32_t count) {
    const std::uint32_t step = count / SPLIT_SAMPLE + 1;
    float lo[TREE_MAX_D], hi[TREE_MAX_D];
    float sample[SPLIT_SAMPLE] = {};  // zeroed: the compiler cannot see that taken >= 1
    const std::uint64_t axis = top_bounds<D>(rows, count, step, lo, hi);
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < count; i += step) sample[taken++] = rows.key(i, axis);
    std::nth_element(sample, sample + taken / 2, sample + taken);
    const float pivot = sample[taken / 2];
    const std::uint32_t left = partition_top<D>(rows, count, axis, pivot);
    if (left < count / 8 || left > count - count / 8) return 0;
    return left;
}

// The exact median split in the widest column of the node's box: the one it inherited, else
// its rows' bounds.
template <int D, bool Aligned>
TopSplit exact_split(const TopRows<Aligned>& rows, std::uint32_t count, const Unsplit& item) {
    const std::uint64_t d = rows.d;
    float cut[2 * TREE_MAX_D];
    if (item.inherited)
        std::copy_n(item.cut, 2 * d, cut);
    else
        top_bounds<D>(rows, count, 1, cut, cut + d);
    const std::uint64_t axis = widest(cut, cut + d, d);
    const std::uint32_t mid = count / 2;
    // The rows' keys, indices and places, selected in (key, index) order: the selection moves
    // them as it would move the indices alone.
    struct Entry {
        KeyedHandle keyed;
        std::uint32_t place;
    };
    std::vector<Entry> entries = make_buffer<Entry>(count);
    for (std::uint32_t i = 0; i < count; ++i)
        entries[i] = Entry{.keyed = KeyedHandle{.key = rows.key(i, axis), .handle = rows.handles[i]}, .place = i};
    std::nth_element(entries.begin(), entries.begin() + mid, entries.end(),
                     [](const Entry& a, const Entry& b) { return a.keyed < b.keyed; });
    for (std::uint32_t i = 0; i < count; ++i) rows.handles[i] = entries[i].keyed.handle;
    if constexpr (Aligned) {
        const std::vector<float> before(rows.values, rows.values + checked_mul(count, d));
        for (std::uint32_t i = 0; i < count; ++i)
            std::copy_n(before.data() + std::uint64_t{entries[i].place} * d, d, rows.values + std::uint64_t{i} * d);
    }
    const float split = entries[mid].keyed.key;
    TopSplit s{.left = mid, .exact = true, .left_cut = {}, .right_cut = {}};
    std::copy_n(cut, 2 * d, s.left_cut);
    std::copy_n(cut, 2 * d, s.right_cut);
    s.left_cut[d + axis] = split;
    s.right_cut[axis] = split;
    return s;
}

// The tops of every class's tree and the subtrees below them, each built on its own.
struct TopPlan {
    std::vector<TopNode> nodes;
    std::vector<std::uint32_t> roots;     // per class: its root, NO_NODE for a class without rows
    std::vector<std::uint32_t> subtrees;  // the top nodes that are subtrees' roots
};

// The tops, split in waves: all nodes of one depth (over every class) at once, on the pool
// when parallel. Checks the interruption at every node. The splits are the same however the
// waves are shared out.
// points: the whole data; or, aligned, the rows' values in the order of rows.
template <int D, bool Aligned>
TopPlan plan_tops(const float* points, float* aligned, std::uint64_t d, std::uint32_t* rows,
                  std::span<const std::uint32_t> offsets, bool parallel,
                  const Interruption* interruption) {
    TopPlan plan;
    plan.roots.assign(offsets.size() - 1, NO_NODE);
    std::vector<Unsplit> wave;
    for (std::uint64_t c = 0; c + 1 < offsets.size(); ++c) {
        if (offsets[c] == offsets[c + 1]) continue;
        plan.roots[c] = static_cast<std::uint32_t>(plan.nodes.size());
        plan.nodes.push_back(TopNode{.offset = offsets[c], .count = offsets[c + 1] - offsets[c]});
        wave.push_back(Unsplit{.node = plan.roots[c], .inherited = false, .cut = {}});
    }
    std::vector<TopSplit> splits;
    const std::uint32_t largest_left = top_rows(offsets.back());
    while (!wave.empty()) {
        // Here too, on the calling thread: only its checks poll, and the pool may leave it
        // none of the wave's nodes.
        check_interruption(interruption);
        splits.assign(wave.size(), TopSplit{});
        for_each_range(wave.size(), parallel && wave.size() > 1, 1,
                       [&](std::uint64_t first, std::uint64_t last) {
                           for (std::uint64_t i = first; i < last; ++i) {
                               check_interruption(interruption);
                               const TopNode& node = plan.nodes[wave[i].node];
                               if (node.count <= largest_left) continue;
                               const std::uint64_t at = Aligned ? std::uint64_t{node.offset} * d : 0;
                               const TopRows<Aligned> top{.points = points + at,
                                                          .values = Aligned ? aligned + at : nullptr,
                                                          .handles = rows + node.offset,
                                                          .d = d};
                               if (const std::uint32_t left = sample_split<D>(top, node.count))
                                   splits[i].left = left;
                               else
                                   splits[i] = exact_split<D>(top, node.count, wave[i]);
                           }
                       });
        std::vector<Unsplit> next;
        for (std::uint64_t i = 0; i < wave.size(); ++i) {
            const std::uint32_t at = wave[i].node;
            const TopSplit& s = splits[i];
            if (s.left == 0) {
                plan.nodes[at].subtree = static_cast<std::uint32_t>(plan.subtrees.size());
                plan.subtrees.push_back(at);
                continue;
            }
            const TopNode parent = plan.nodes[at];
            const auto left = static_cast<std::uint32_t>(plan.nodes.size());
            plan.nodes.push_back(TopNode{.offset = parent.offset, .count = s.left});
            plan.nodes.push_back(TopNode{.offset = parent.offset + s.left, .count = parent.count - s.left});
            plan.nodes[at].left = left;
            plan.nodes[at].right = left + 1;
            Unsplit l{.node = left, .inherited = s.exact, .cut = {}};
            Unsplit r{.node = left + 1, .inherited = s.exact, .cut = {}};
            std::copy_n(s.left_cut, 2 * d, l.cut);
            std::copy_n(s.right_cut, 2 * d, r.cut);
            next.push_back(l);
            next.push_back(r);
        }
        wave = std::move(next);
    }
    return plan;
}

// --- Subtrees of at most LOCAL_ROWS rows, each built on a compact copy of its rows whose
// records the splits move, so that a leaf's rows end up side by side.

// A row of the copy: its values and its place in the copy as first made. Aligned so that a
// split moves it in whole vectors.
template <int D>
struct alignas(16) Record {
    float v[D];
    std::uint32_t id;
};

// A record with its key in the split column, in KeyedHandle's order (key, then id).
template <int D>
struct KeyedRecord {
    float key;
    Record<D> record;
    bool operator<(const KeyedRecord& o) const {
        return key < o.key || (key == o.key && record.id < o.record.id);
    }
};

// A subtree's nodes, `next` counted from its root (begin and end as in the whole tree), and
// their boxes (those of the nodes, then room for more).
struct Subtree {
    std::vector<KdNode> nodes;
    std::vector<float> boxes;
};

// Where the subtrees' rows come from and go: rows[offset .. offset + count) lists a subtree's
// rows, which it reorders; their values (D per row) and half norms are written in that order
// to out_points and out_half where these are given.
struct SubtreeRows {
    const float* points;  // n x D, row-major: the whole data, or the rows' values in the
                          // order of rows (aligned)
    bool aligned;
    const float* half;    // n half norms in row order, or null (out_half: worked out)
    std::uint32_t* rows;  // n
    float* out_points;    // n x D, or null
    float* out_half;      // n, or null
    const std::array<RecordBounds, RECORD_QUADS>& record_bounds;  // the kernel copy's
};

// Builds subtrees one after another (its buffers hold `capacity` rows).
template <int D>
class SubtreeBuilder {
public:
    SubtreeBuilder(std::uint32_t leaf_rows, std::uint32_t capacity)
        : leaf_rows_(leaf_rows),
          capacity_(capacity),
          front_(uninitialised<Record<D>>(capacity)),
          back_(uninitialised<Record<D>>(capacity)),
          rows_(uninitialised<std::uint32_t>(capacity)),
          half_(uninitialised<float>(capacity)) {}

    // The subtree over io.rows[offset .. offset + count), count at most the capacity.
    void build(const SubtreeRows& io, std::uint32_t offset, std::uint32_t count, Subtree& out) {
        io_ = &io;
        offset_ = offset;
        out_ = &out;
        reserve_checked(out.nodes, checked_add(checked_mul(count / leaf_rows_ + 1, 4), 1));
        reserve_checked(out.boxes, checked_mul(out.nodes.capacity(), 2 * D));
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t row = io.rows[offset + i];
            rows_[i] = row;
            if (io.half) half_[i] = io.half[row];
            Record<D> r{};  // padding zeroed
            copy_row<D>(io.points + (io.aligned ? std::uint64_t{offset} + i : std::uint64_t{row}) * D, r.v);
            r.id = i;
            front_[i] = r;
        }
        node(front_.get(), back_.get(), 0, count, nullptr);
    }

private:
    std::uint32_t add_node(std::uint32_t pos, std::uint32_t count) {
        std::vector<KdNode>& nodes = out_->nodes;
        nodes.push_back(KdNode{.begin = offset_ + pos, .end = offset_ + pos + count, .next = 0});
        // The boxes grow in steps, not a node at a time: the subtree's are the first
        // nodes.size() of them.
        std::vector<float>& boxes = out_->boxes;
        if (boxes.size() < nodes.size() * 2 * D)
            boxes.resize(std::max(boxes.capacity(), checked_mul(nodes.size(), 4 * D)));
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    float* box(std::uint32_t node) { return out_->boxes.data() + std::uint64_t{node} * 2 * D; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(out_->nodes.size()); }

    // Per-column bounds of count records (D values into lo and into hi). Each record is
    // taken whole, its id and padding as floats whose bounds are dropped: lane by lane, with
    // no shuffling of values, by the kernel copy's record_bounds.
    void bounds(const Record<D>* r, std::uint32_t count, float* lo, float* hi) const {
        constexpr int W = sizeof(Record<D>) / sizeof(float);
        static_assert(W % 4 == 0 && W / 4 <= RECORD_QUADS);
        float l[W], h[W];
        io_->record_bounds[W / 4 - 1](reinterpret_cast<const float*>(r), count, l, h);
        std::copy_n(l, D, lo);
        std::copy_n(h, D, hi);
    }

    // The node over the records src[pos .. pos + count); dst is the other buffer, into which
    // its split moves them. outer: d lower then d upper values that hold every row of the
    // node (its parent's box cut at the split), or null. The split column is the widest of
    // it, so that mostly only leaves pass over their rows for bounds; inner boxes are their
    // children's union. at_middle: the parent split at the middle of its box, as then this
    // node mostly does too.
    void node(Record<D>* src, Record<D>* dst, std::uint32_t pos, std::uint32_t count,
              const float* outer, bool at_middle = false) {
        const std::uint32_t index = add_node(pos, count);
        if (count <= leaf_rows_) {
            leaf(src + pos, pos, count, box(index));
            out_->nodes[index].next = size();
            return;
        }
        float cut[2 * D];
        if (outer)
            std::copy_n(outer, 2 * D, cut);
        else
            bounds(src + pos, count, cut, cut + D);
        std::uint64_t axis = widest(cut, cut + D, D);
        float split = middle_of(cut, D, axis);
        // A split that mostly succeeds moves the rows at once, counting them as they move
        // (src kept for another try); else a pass only counts them first.
        std::uint32_t mid = 0;
        if (at_middle) {
            mid = split_below(src + pos, dst + pos, count, axis, split);
            at_middle = balanced(mid, count);
        } else if ((mid = balanced_below(src + pos, count, axis, split)) != 0) {
            split_below(src + pos, dst + pos, count, axis, split);
            at_middle = true;
        }
        if (!at_middle) mid = split_elsewhere(src + pos, dst + pos, count, outer != nullptr, cut, axis, split);
        const float upper = cut[D + axis];
        cut[D + axis] = split;
        node(dst, src, pos, mid, cut, at_middle);
        const std::uint32_t right = size();
        cut[D + axis] = upper;
        cut[axis] = split;
        node(dst, src, pos + mid, count - mid, cut, at_middle);
        unite(box(index + 1), box(right), box(index), D);
        out_->nodes[index].next = size();
    }

    // A leaf: its box, and its rows, values and half norms to their places.
    void leaf(const Record<D>* r, std::uint32_t pos, std::uint32_t count, float* box) {
        bounds(r, count, box, box + D);
        const SubtreeRows& io = *io_;
        const std::uint64_t at = std::uint64_t{offset_} + pos;
        for (std::uint32_t i = 0; i < count; ++i) io.rows[at + i] = rows_[r[i].id];
        if (io.out_points)
            for (std::uint32_t i = 0; i < count; ++i)
                copy_row<D>(r[i].v, io.out_points + (at + i) * D);
        if (io.out_half && io.half)
            for (std::uint32_t i = 0; i < count; ++i) io.out_half[at + i] = half_[r[i].id];
        else if (io.out_half)
            for (std::uint32_t i = 0; i < count; ++i) io.out_half[at + i] = half_squared_norm(r[i].v, D);
    }

    // The split of a node whose box's middle leaves a side with less than an eighth of its
    // rows, from src into dst: for rows that fill only part of the box they came in
    // (inherited, at a sparse edge of the data), at the middle of their own bounds (cut, axis
    // and split then change to those); else at the median of a sample of their keys; else
    // (many equal values) at the exact median. Returns the rows on the left.
    std::uint32_t split_elsewhere(const Record<D>* src, Record<D>* dst, std::uint32_t count,
                                  bool inherited, float* cut, std::uint64_t& axis, float& split) {
        if (inherited) {
            bounds(src, count, cut, cut + D);
            axis = widest(cut, cut + D, D);
            split = middle_of(cut, D, axis);
            if (const std::uint32_t below = balanced_below(src, count, axis, split)) {
                split_below(src, dst, count, axis, split);
                return below;
            }
        }
        // The median almost always splits well: the rows move at once, counted as they move.
        split = sampled_median(src, count, axis);
        const std::uint32_t below = split_below(src, dst, count, axis, split);
        if (balanced(below, count)) return below;
        split = exact_median(src, dst, count, axis);
        return count / 2;
    }

    // The median of at most 63 evenly spaced keys in column axis.
    static float sampled_median(const Record<D>* src, std::uint32_t count, std::uint64_t axis) {
        constexpr std::uint32_t SAMPLE = 63;
        float keys[SAMPLE] = {};
        const std::uint32_t step = count / SAMPLE + 1;
        std::uint32_t taken = 0;
        for (std::uint32_t i = 0; i < count; i += step) keys[taken++] = src[i].v[axis];
        std::nth_element(keys, keys + taken / 2, keys + taken);
        return keys[taken / 2];
    }

    // The records whose key in column axis is below split, or 0 when either side would keep
    // less than an eighth of them or none.
    static std::uint32_t balanced_below(const Record<D>* src, std::uint32_t count,
                                        std::uint64_t axis, float split) {
        std::uint32_t below = 0;
#pragma GCC unroll 4
        for (std::uint32_t i = 0; i < count; ++i) below += src[i].v[axis] < split ? 1u : 0u;
        return balanced(below, count) ? below : 0;
    }

    // Whether `below` of count records leave at least an eighth of them on each side; at
    // least one, for nodes of fewer than 8 rows (leaves of fewer).
    static bool balanced(std::uint32_t below, std::uint32_t count) {
        const std::uint32_t least = std::max(count / 8, 1u);
        return below >= least && below <= count - least;
    }

    // One branch-free pass that puts the records whose key in column axis is below split
    // first in dst (in their order), the others after them (in reverse order). Returns the
    // records below.
    static std::uint32_t split_below(const Record<D>* src, Record<D>* dst, std::uint32_t count,
                                     std::uint64_t axis, float split) {
        // The column known when compiled, so that the key comes from the record in a register.
        static constexpr auto by_axis = []<int... A>(std::integer_sequence<int, A...>) {
            return std::array{&split_below_at<A>...};
        }(std::make_integer_sequence<int, D>{});
        return by_axis[axis](src, dst, count, split);
    }

    template <int A>
    static std::uint32_t split_below_at(const Record<D>* __restrict src, Record<D>* __restrict dst,
                                        std::uint32_t count, float split) {
        // Record i goes to dst[below], or to dst[count - 1 - (i - below)] from the end: both
        // places written, with no branch on the key, and one count for both.
        std::uint32_t below = 0;
        Record<D>* end = dst + count - 1;
        for (std::uint32_t i = 0; i < count; ++i, --end) {
            const bool left = src[i].v[A] < split;
            // Copied as bytes, the record moves whole rather than field by field.
            std::memcpy(dst + below, src + i, sizeof(Record<D>));
            std::memcpy(end + below, src + i, sizeof(Record<D>));
            below += left ? 1u : 0u;
        }
        return below;
    }

    // The exact median split in column axis, from src into dst; returns the key at the median.
    float exact_median(const Record<D>* src, Record<D>* dst, std::uint32_t count,
                       std::uint64_t axis) {
        if (keyed_.size() < count) keyed_ = make_buffer<KeyedRecord<D>>(capacity_);
        KeyedRecord<D>* keyed = keyed_.data();
        for (std::uint32_t i = 0; i < count; ++i) keyed[i] = KeyedRecord<D>{.key = src[i].v[axis], .record = src[i]};
        std::nth_element(keyed, keyed + count / 2, keyed + count);
        for (std::uint32_t i = 0; i < count; ++i) dst[i] = keyed[i].record;
        return keyed[count / 2].key;
    }

    std::uint32_t leaf_rows_;  // at least 1
    // The subtree being built: its rows and where its nodes go.
    const SubtreeRows* io_ = nullptr;
    std::uint32_t offset_ = 0;
    Subtree* out_ = nullptr;
    // The records, in two buffers that each split moves them between; per record id its row
    // and half norm; the keyed records of an exact split (made on first use).
    std::uint32_t capacity_;
    std::unique_ptr<Record<D>[]> front_;
    std::unique_ptr<Record<D>[]> back_;
    std::unique_ptr<std::uint32_t[]> rows_;
    std::unique_ptr<float[]> half_;
    std::vector<KeyedRecord<D>> keyed_;
};

// Subtrees built at once at most: their nodes wait to be spliced into the trees in order, and
// only this many are held besides the trees.
constexpr std::uint64_t SUBTREE_BATCH = 32;

// The builders' working memory at most, all together: the subtrees are built by no more
// builders than that holds (but two), however many threads the pool has, so that a call's
// memory does not grow with the machine's cores (a builder per thread would). Trees that put
// rows into order in place are built where memory is tightest: two builders, as on two
// cores; trees that copy their rows have room for more.
constexpr std::uint64_t IN_PLACE_BUILDERS_BYTES = std::uint64_t{2} << 20;
constexpr std::uint64_t COPYING_BUILDERS_BYTES = std::uint64_t{16} << 20;

}  // namespace

// Nodes: the room the trees reserve, 4 n / leaf_rows (the trees take some 3 to 4 n / leaf_rows:
// splits near the median, two nodes per leaf), each with its 2 d bounds, and the same for
// the subtrees of a batch (LOCAL_ROWS rows each at most). Builders: as builder_count makes
// them for subtrees of LOCAL_ROWS rows (a record padded by 16 bytes at most). Rows put in
// place: their places, 4 bytes a row.
std::uint64_t forest_side_bytes(std::uint64_t n, std::uint64_t d, std::uint32_t leaf_rows,
                                bool in_place, bool parallel) {
    const std::uint64_t node_bytes = sizeof(KdNode) + 2 * d * sizeof(float);
    const std::uint64_t leaf = std::max(leaf_rows, 1u);
    const std::uint64_t nodes = checked_add(checked_mul(n / leaf + 1, 4),
                                            SUBTREE_BATCH * (4 * (LOCAL_ROWS / leaf + 1) + 1));
    const std::uint64_t record = d * sizeof(float) + 16;
    const std::uint64_t each = LOCAL_ROWS * (3 * record + 2 * sizeof(std::uint32_t) + 4);
    const std::uint64_t cap = in_place ? IN_PLACE_BUILDERS_BYTES : COPYING_BUILDERS_BYTES;
    const std::uint64_t builders =
        parallel ? std::min<std::uint64_t>(std::max<std::uint64_t>(cap / each, 2), pool_threads()) : 1;
    return checked_add(checked_add(checked_mul(nodes, node_bytes), builders * each),
                       in_place ? n / 8 : 0);
}

namespace {

// Builders of subtrees of up to `largest` rows that share out a build: within `bytes` or
// two, at most the pool's threads (one when not parallel).
template <int D>
std::uint64_t builder_count(std::uint32_t largest, bool parallel, std::uint64_t bytes) {
    // A builder's records twice, its rows' places and half norms, and an exact split's keys.
    const std::uint64_t each = std::max<std::uint64_t>(
        1, std::uint64_t{largest} * (2 * sizeof(Record<D>) + 2 * sizeof(std::uint32_t) +
                                     sizeof(KeyedRecord<D>)));
    if (!parallel) return 1;
    return std::min<std::uint64_t>(std::max<std::uint64_t>(bytes / each, 2), pool_threads());
}

// A top node and its class.
struct TopItem {
    std::uint32_t cls;
    std::uint32_t node;
};

// The top nodes of every class in depth-first order, class by class: the order in which the
// trees hold them (a subtree's root standing for the whole subtree).
std::vector<TopItem> depth_first(const TopPlan& plan) {
    std::vector<TopItem> items;
    reserve_checked(items, plan.nodes.size());
    std::vector<std::uint32_t> stack;
    for (std::uint32_t c = 0; c < plan.roots.size(); ++c) {
        if (plan.roots[c] == NO_NODE) continue;
        stack.push_back(plan.roots[c]);
        while (!stack.empty()) {
            const std::uint32_t t = stack.back();
            stack.pop_back();
            items.push_back(TopItem{.cls = c, .node = t});
            if (plan.nodes[t].left == NO_NODE) continue;
            stack.push_back(plan.nodes[t].right);
            stack.push_back(plan.nodes[t].left);
        }
    }
    return items;
}

// Builds the trees: the subtrees in batches (each on the pool when parallel), whose nodes are
// appended to their trees in depth-first order as soon as every node before them is; the top
// nodes are appended as placeholders and completed at the end.
template <int D>
class TreeSplicer {
public:
    // builders_bytes: see builder_count.
    TreeSplicer(const TopPlan& plan, std::vector<KdForest::Tree>& trees, std::uint32_t leaf_rows,
                std::uint64_t builders_bytes)
        : plan_(plan),
          trees_(trees),
          leaf_rows_(leaf_rows),
          builders_bytes_(builders_bytes),
          at_(make_buffer<std::uint32_t>(plan.nodes.size())) {
        for (std::uint32_t c = 0; c < plan.roots.size(); ++c) {
            if (plan.roots[c] == NO_NODE) continue;
            const std::uint32_t count = plan.nodes[plan.roots[c]].count;
            reserve_large(trees[c].nodes, checked_add(checked_mul(count / leaf_rows + 1, 4), 1));
            reserve_large(trees[c].boxes, checked_mul(trees[c].nodes.capacity(), 2 * D));
        }
    }

    void build(const SubtreeRows& io, bool parallel, const Interruption* interruption) {
        const std::vector<TopItem> items = depth_first(plan_);
        std::vector<std::uint32_t> order;  // the subtrees in the trees' order
        for (const TopItem& item : items)
            if (plan_.nodes[item.node].left == NO_NODE) order.push_back(plan_.nodes[item.node].subtree);
        std::uint32_t largest = 0;
        for (const std::uint32_t t : plan_.subtrees) largest = std::max(largest, plan_.nodes[t].count);
        // Task k of a batch takes the batch's subtrees one at a time, the next not yet taken,
        // and builds them with builder k, made on first use: no builder serves two tasks at
        // once, there are never more of them than builder_count allows, and a task that
        // starts late takes fewer subtrees.
        std::vector<std::optional<SubtreeBuilder<D>>> builders(
            builder_count<D>(largest, parallel, builders_bytes_));
        std::vector<Subtree> batch(std::min<std::uint64_t>(SUBTREE_BATCH, order.size()));
        std::uint64_t next = 0;  // the next item to append
        for (std::uint64_t first = 0; first < order.size(); first += SUBTREE_BATCH) {
            const std::uint64_t count = std::min<std::uint64_t>(SUBTREE_BATCH, order.size() - first);
            const std::uint64_t tasks = std::min<std::uint64_t>(count, builders.size());
            std::atomic<std::uint64_t> untaken{0};
            check_interruption(interruption);  // on the calling thread, as between waves
            for_each_range(tasks, parallel, 1, [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t k = begin; k < end; ++k) {
                    for (;;) {
                        const std::uint64_t i = untaken.fetch_add(1, std::memory_order_relaxed);
                        if (i >= count) break;
                        if (!builders[k]) builders[k].emplace(leaf_rows_, largest);
                        check_interruption(interruption);
                        const TopNode& top = plan_.nodes[plan_.subtrees[order[first + i]]];
                        batch[i].nodes.clear();
                        builders[k]->build(io, top.offset, top.count, batch[i]);
                    }
                }
            });
            // The items up to the last subtree of the batch.
            for (std::uint64_t taken = 0; next < items.size(); ++next) {
                const TopItem& item = items[next];
                if (plan_.nodes[item.node].left != NO_NODE) {
                    append_top(item);
                    continue;
                }
                if (taken == count) break;
                append_subtree(item, batch[taken++]);
            }
        }
        for (std::uint32_t c = 0; c < plan_.roots.size(); ++c)
            if (plan_.roots[c] != NO_NODE) complete(trees_[c], plan_.roots[c]);
    }

private:
    void append_top(const TopItem& item) {
        KdForest::Tree& tree = trees_[item.cls];
        at_[item.node] = size_checked(tree, 1);
        const TopNode& top = plan_.nodes[item.node];
        tree.nodes.push_back(KdNode{.begin = top.offset, .end = top.offset + top.count, .next = 0});
        tree.boxes.resize(tree.boxes.size() + 2 * D);
    }

    void append_subtree(const TopItem& item, const Subtree& s) {
        KdForest::Tree& tree = trees_[item.cls];
        const std::uint32_t base = size_checked(tree, s.nodes.size());
        at_[item.node] = base;
        for (const KdNode& n : s.nodes)
            tree.nodes.push_back(KdNode{.begin = n.begin, .end = n.end, .next = base + n.next});
        tree.boxes.insert(tree.boxes.end(), s.boxes.begin(), s.boxes.begin() + s.nodes.size() * 2 * D);
    }

    // The tree's size, which must leave room for `more` nodes.
    static std::uint32_t size_checked(const KdForest::Tree& tree, std::uint64_t more) {
        if (tree.nodes.size() + more >= std::numeric_limits<std::uint32_t>::max()) raise_fault("k-d tree too large");
        return static_cast<std::uint32_t>(tree.nodes.size());
    }

    // The top nodes below t, children first: each ends where its right child ends, and its
    // box is its children's union.
    void complete(KdForest::Tree& tree, std::uint32_t t) {
        const TopNode& top = plan_.nodes[t];
        if (top.left == NO_NODE) return;
        complete(tree, top.left);
        complete(tree, top.right);
        const std::uint32_t index = at_[t], right = at_[top.right];
        tree.nodes[index].next = tree.nodes[right].next;
        float* boxes = tree.boxes.data();
        unite(boxes + (std::uint64_t{index} + 1) * 2 * D, boxes + std::uint64_t{right} * 2 * D,
              boxes + std::uint64_t{index} * 2 * D, D);
    }

    const TopPlan& plan_;
    std::vector<KdForest::Tree>& trees_;
    std::uint32_t leaf_rows_;
    std::uint64_t builders_bytes_;
    std::vector<std::uint32_t> at_;  // per top node: its index in its class's tree
};

template <int D>
void build_trees(const SubtreeRows& io, const TopPlan& plan,
                 std::uint32_t leaf_rows, std::uint64_t builders_bytes,
                 std::vector<KdForest::Tree>& trees, bool parallel,
                 const Interruption* interruption) {
    TreeSplicer<D>(plan, trees, leaf_rows, builders_bytes).build(io, parallel, interruption);
}

}  // namespace

// Rows come from all over the data: ten million take a few hundred milliseconds, so the
// interruption is checked between stretches of this many.
constexpr std::uint64_t GATHER_ROWS = 1 << 14;

namespace {

// Rows rows[first .. last) of points (D columns) into out, in that order.
template <int D>
void copy_listed(const float* points, const std::uint32_t* rows, std::uint64_t first,
                 std::uint64_t last, float* out) {
    for (std::uint64_t i = first; i < last; ++i)
        copy_row<D>(points + std::uint64_t{rows[i]} * D, out + i * D);
}

}  // namespace

template <int D>
void KdForest::gather(bool parallel, const Interruption* interruption) {
    const std::uint32_t* rows = rows_.data();
    const float* points = data_.points.data();
    for_each_range(data_.n, parallel, GATHER_ROWS, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t from = first; from < last; from += GATHER_ROWS) {
            check_interruption(interruption);
            copy_listed<D>(points, rows, from, std::min(last, from + GATHER_ROWS), copy_.get());
        }
    });
}

KdForest::~KdForest() { keep_buffer(half_); }

KdForest::KdForest(const SearchData& data, std::span<std::uint32_t> rows,
                   std::span<const std::uint32_t> offsets, const KernelVariant& kernels)
    : data_(data), rows_(rows) {
    if (data.d == 0 || data.d > TREE_MAX_D) raise_fault("k-d tree for an unsupported dimension");
    if (offsets.empty() || offsets.back() != rows.size()) raise_fault("class offsets do not cover the rows");
    if (rows.size() >= std::numeric_limits<std::uint32_t>::max()) raise_fault("too many rows for a k-d tree");
    search_ = &resolve_kernel_variant(&kernels).trees[data.d - 1];
}

KdForest KdForest::copying(const SearchData& data, std::span<std::uint32_t> rows,
                           std::span<const std::uint32_t> offsets, const KdForestBuild& build,
                           KdForestCopy copy) {
    if (copy.release != nullptr && copy.release->data() != data.points.data())
        raise_fault("k-d tree releasing rows it does not copy");
    KdForest forest(data, rows, offsets, build.kernels);
    // The one place where the trees' column count becomes a constant of their code.
    with_dimension<TREE_MAX_D>(data.d, [&]<int D>() {
        forest.copy_ = uninitialised<float>(checked_mul(data.n, data.d));
        forest.points_ = forest.copy_.get();
        forest.gather<D>(build.parallel, build.interruption);
        if (copy.release != nullptr) *copy.release = std::vector<float>();
        if (!data.half_norms.empty() || copy.half == CopiedHalfNorms::worked_out)
            forest.half_ = make_large_buffer<float>(data.n);
        forest.build<D>(offsets, build, true, nullptr);
    });
    return forest;
}

KdForest KdForest::in_place(const SearchData& data, std::span<std::uint32_t> rows,
                            std::span<const std::uint32_t> offsets, const KdForestBuild& build,
                            KdForestPlace place) {
    if (place.points.data() != data.points.data() || place.points.size() != data.points.size() ||
        !data.half_norms.empty() || !(place.half.empty() || place.half.size() == data.n))
        raise_fault("k-d tree reordering rows it does not hold");
    KdForest forest(data, rows, offsets, build.kernels);
    with_dimension<TREE_MAX_D>(data.d, [&]<int D>() { forest.build<D>(offsets, build, false, &place); });
    return forest;
}

// Copying: the rows' values were copied in their grouped order first, and every split moves
// them with the rows (the subtrees write their half norms as they place them); else the trees
// read them through the rows, which are put into order in place once every tree is built.
template <int D>
void KdForest::build(std::span<const std::uint32_t> offsets, const KdForestBuild& how,
                     bool copying, KdForestPlace* place) {
    const SearchData& data = data_;
    std::uint32_t* rows = rows_.data();
    // The tops of all classes in waves, then all subtrees of all classes at once: the pool
    // has work for every thread whatever the classes' sizes.
    const TopPlan plan =
        copying ? plan_tops<D, true>(copy_.get(), copy_.get(), D, rows, offsets, how.parallel, how.interruption)
                : plan_tops<D, false>(data.points.data(), nullptr, D, rows, offsets, how.parallel, how.interruption);
    const SubtreeRows io{.points = copying ? copy_.get() : data.points.data(),
                         .aligned = copying,
                         .half = half_.empty() || data.half_norms.empty() ? nullptr : data.half_norms.data(),
                         .rows = rows,
                         .out_points = copying ? copy_.get() : nullptr,
                         .out_half = half_.empty() ? nullptr : half_.data(),
                         .record_bounds = how.kernels.record_bounds};
    trees_ = std::vector<Tree>(offsets.size() - 1);
    build_trees<D>(io, plan, std::max(how.leaf_rows, 1u),
                   copying ? COPYING_BUILDERS_BYTES : IN_PLACE_BUILDERS_BYTES, trees_, how.parallel,
                   how.interruption);
    pair_siblings(how.parallel);
    if (place != nullptr) reorder<D>(*place, how.interruption);
}

template <int D>
void KdForest::reorder(KdForestPlace& place, const Interruption* interruption) {
    if (place.placing == Placing::streams)
        permute_stretches<D>(place.points.data(), place.half, interruption);
    else
        permute_cycles<D>(place.points.data(), place.half, interruption);
    points_ = place.points.data();
    half_ = std::move(place.half);
}

// Position i takes row rows_[i], cycle by cycle: each value is read before its place is
// written, so one row's values (and half norm) are held aside per cycle and one bit marks
// each place. A cycle is a chain of dependent reads all over the rows, each waiting on the
// memory, slower than a copy; but a copy costs the rows' memory twice.
template <int D>
void KdForest::permute_cycles(float* points, std::vector<float>& half,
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


// Bytes of the rows' values, half norms and places in one stretch of the trees' order, into
// which permute_stretches' first pass sorts the rows: few enough stretches that each one's
// next free place stays in the cache, and stretches small enough to fit a core's cache for
// the second pass.
constexpr std::uint64_t PERMUTE_STRETCH_BYTES = std::uint64_t{512} << 10;

// Position i takes row rows_[i], in passes whose every move reads and writes memory near the
// last, where following the cycles of rows_ through all the rows waits on the memory for
// every row: each row's place in the trees' order first (4 bytes a row while it runs); then,
// stretch of places by stretch, each row found in the stretch swapped to the next free place
// of the stretch that holds its place (each swap settles one row in its stretch, and the
// free places go forward: a few streams through memory); then each stretch, now in the
// cache, through a buffer that takes its rows at their places. The values, half norms and
// places move together.
template <int D>
void KdForest::permute_stretches(float* points, std::vector<float>& half,
                                 const Interruption* interruption) const {
    const std::uint64_t n = rows_.size();
    const bool with_half = !half.empty();
    const std::uint64_t stretch = PERMUTE_STRETCH_BYTES / (D * sizeof(float) + 8);
    std::vector<std::uint32_t> place = make_large_buffer<std::uint32_t>(n);  // of the row at p
    const KeepOnExit keep_place(place);
    for (std::uint64_t i = 0; i < n; ++i) place[rows_[i]] = static_cast<std::uint32_t>(i);
    const auto swap_rows = [&](std::uint64_t p, std::uint64_t q) {
        float held[D];
        copy_row<D>(points + p * D, held);
        copy_row<D>(points + q * D, points + p * D);
        copy_row<D>(held, points + q * D);
        if (with_half) std::swap(half[p], half[q]);
        std::swap(place[p], place[q]);
    };
    const std::uint64_t stretches = (n + stretch - 1) / stretch;
    std::vector<std::uint64_t> next = make_buffer<std::uint64_t>(stretches);  // free places
    for (std::uint64_t s = 0; s < stretches; ++s) next[s] = s * stretch;
    std::uint64_t moved = 0;
    for (std::uint64_t s = 0; s < stretches; ++s) {
        const std::uint64_t end = std::min(n, (s + 1) * stretch);
        for (std::uint64_t p = next[s]; p < end; p = ++next[s]) {
            for (std::uint64_t t = place[p] / stretch; t != s; t = place[p] / stretch) {
                swap_rows(p, next[t]++);
                if (++moved % GATHER_ROWS == 0) check_interruption(interruption);
            }
        }
    }
    // Each stretch through a buffer: its rows written to their places there, then back.
    std::vector<float> values = make_buffer<float>(checked_mul(stretch, D));
    std::vector<float> halves = make_buffer<float>(with_half ? stretch : 0);
    for (std::uint64_t s = 0; s < stretches; ++s) {
        const std::uint64_t first = s * stretch, end = std::min(n, first + stretch);
        for (std::uint64_t p = first; p < end; ++p) {
            const std::uint64_t at = place[p] - first;
            copy_row<D>(points + p * D, values.data() + at * D);
            if (with_half) halves[at] = half[p];
        }
        std::copy_n(values.data(), (end - first) * D, points + first * D);
        if (with_half) std::copy_n(halves.data(), end - first, half.data() + first);
        check_interruption(interruption);
    }
}


}  // namespace vantrel
