#include "search/kd_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {

namespace {

// Entries of the search stack: one more than the deepest path. A split leaves at least an
// eighth of a node's rows on each side, so below 2^32 rows no path is longer than
// log(2^32) / log(8 / 7) < 167 nodes; in practice paths are near log2(n / LEAF_ROWS).
constexpr int STACK_DEPTH = 168;

// Nodes per task of a pass over a tree's nodes.
constexpr std::uint64_t PASS_NODES = std::uint64_t{1} << 14;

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

// q clamped to [l, h], lane by lane (l <= h). Where q is NaN the lane's value may be l
// instead of NaN: the bound is NaN all the same, through the product q x.
[[gnu::always_inline]] inline TwoBounds clamp(TwoBounds q, TwoBounds l, TwoBounds h) {
#if defined(__SSE2__)
    return _mm_min_pd(_mm_max_pd(q, l), h);
#else
    return select(q < l, l, select(q > h, h, q));
#endif
}

// A query's values, each in both lanes, made once per search.
template <int D>
struct QueryLanes {
    TwoBounds q[D];
    explicit QueryLanes(const float* query) {
        for (int k = 0; k < D; ++k)
            q[k] = TwoBounds{static_cast<double>(query[k]), static_cast<double>(query[k])};
    }
};

using TwoFloats = float __attribute__((vector_size(8)));

// Two floats from p (no alignment needed), widened: exactly, as each alone would be.
[[gnu::always_inline]] inline TwoBounds widen(const float* p) {
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#else
    TwoFloats v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, TwoBounds);
#endif
}

// box_bound of two siblings' boxes at once, from their lower bounds side by side (lows:
// column by column, the left's then the right's) and their upper bounds (highs): the same
// expression lane by lane, so the same values (a NaN query aside, whose bounds are NaN
// either way).
template <int D>
[[gnu::always_inline]] inline TwoBounds two_box_bounds(const float* lows, const float* highs,
                                                       const QueryLanes<D>& query, double margin) {
    TwoBounds bound = {0.0, 0.0};
    const TwoBounds half = {0.5, 0.5};
#pragma GCC unroll 8
    for (int k = 0; k < D; ++k) {
        const TwoBounds qk = query.q[k];
        const TwoBounds x = clamp(qk, widen(lows + 2 * k), widen(highs + 2 * k));
        bound += qk * x - half * x * x;
    }
    const double largest = static_cast<double>(std::numeric_limits<float>::max());
    const double inf = std::numeric_limits<double>::infinity();
    bound += TwoBounds{margin, margin};
    return select(bound > TwoBounds{largest, largest}, TwoBounds{inf, inf}, bound);
}

// Walks a tree from its root, node 0 (boxes: as KdForest::pair_siblings leaves them), for the
// query q: visit(node) scores a leaf's rows, and bar_of(i) is the bar below which no row under
// node i can matter, as it stands now. Bars only rise, so a subtree below its bar is never put
// aside, and one put aside is checked again when its turn comes. A bound is compared as
// !(bound < bar), so that a NaN bound rules out nothing.
template <int D, class BarOf, class Visit>
void walk_tree(const KdNode* nodes, const float* boxes, const float* q, const BarOf& bar_of,
               const Visit& visit) {
    Pending stack[STACK_DEPTH];
    int top = 0;
    const double margin = tree_margin<D>(boxes, boxes + D, q);
    const QueryLanes<D> lanes(q);
    if (box_bound<D>(boxes, boxes + D, q, margin) < static_cast<double>(bar_of(0))) return;
    std::uint32_t at = 0;
    for (;;) {
        const KdNode& node = nodes[at];
        if (node.next == at + 1) {
            visit(node);
        } else {
            const std::uint32_t left = at + 1;
            const std::uint32_t right = nodes[left].next;
            const TwoBounds b = two_box_bounds<D>(boxes + std::uint64_t{left} * 2 * D,
                                                  boxes + std::uint64_t{right} * 2 * D, lanes, margin);
            const bool take_left = !(b[0] < static_cast<double>(bar_of(left)));
            const bool take_right = !(b[1] < static_cast<double>(bar_of(right)));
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
        // The next waiting subtree that its bar has not ruled out since it was put aside.
        for (;;) {
            if (top == 0) return;
            const Pending item = stack[--top];
            if (!(item.bound < static_cast<double>(bar_of(item.node)))) {
                at = item.node;
                break;
            }
        }
    }
}

// One class's tree: its bar is the class's own, which changes only when a leaf takes a row.
// The row at position skip of the trees' order is left out (none when beyond every leaf).
template <int D>
void search_tree(const float* points, const float* half_norms, const std::uint32_t* rows,
                 const KdNode* nodes, const float* boxes, const float* q, ClassNearest& nearest,
                 decltype(KernelVariant::leaf_scan) leaf, std::uint32_t skip) {
    float bar = nearest.bar();
    walk_tree<D>(
        nodes, boxes, q, [&bar](std::uint32_t) { return bar; },
        [&](const KdNode& node) {
            if (skip < node.begin || skip >= node.end) {
                bar = leaf(points, D, half_norms, rows, node.begin, node.end, q, bar, nearest);
                return;
            }
            // The leaf around the skipped row: the rows before it, then those after.
            bar = leaf(points, D, half_norms, rows, node.begin, skip, q, bar, nearest);
            bar = leaf(points, D, half_norms, rows, skip + 1, node.end, q, bar, nearest);
        });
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

    // Offers row j to its class c; returns whether the class took it.
    bool offer(std::uint32_t c, float s, const float* q, const float* x, std::uint64_t d,
               std::uint32_t j) {
        if (!(s >= bars_[c])) return false;
        const float* held = nearest_[c].row;
        bars_[c] = nearest_[c].offer(s, q, 1, x, d, j);
        return nearest_[c].row != held;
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
                       MixedCandidates& candidates, decltype(KernelVariant::leaf_scores) scores_of) {
    walk_tree<D>(
        nodes, boxes, q,
        [&](std::uint32_t i) { return candidates.lowest(node_classes[i]); },
        [&](const KdNode& node) {
            bool taken = false;
            float scores[LEAF_CHUNK];
            for (std::uint32_t first = node.begin; first < node.end; first += LEAF_CHUNK) {
                const std::uint32_t last = std::min(node.end, first + LEAF_CHUNK);
                scores_of(points, D, half_norms, first, last, q, scores);
                for (std::uint32_t i = first; i < last; ++i)
                    taken |= candidates.offer(classes[i], scores[i - first], q,
                                              points + std::uint64_t{i} * D, D, rows[i]);
            }
            if (taken) candidates.raise_floor();
        });
}

}  // namespace

void KdForest::pair_siblings(bool parallel) {
    const std::uint64_t d = data_.d;
    for (Tree& tree : trees_) {
        const std::vector<KdNode>& nodes = tree.nodes;
        float* boxes = tree.boxes.data();
        // Each parent touches only its own children's places: parents side by side.
        const bool spread = parallel && nodes.size() > PASS_NODES;
        for_each_range(nodes.size(), spread, PASS_NODES, [&](std::uint64_t first, std::uint64_t last) {
            float both[4 * TREE_MAX_D];
            for (std::uint64_t i = first; i < last; ++i) {
                if (nodes[i].next == i + 1) continue;
                float* left = boxes + (i + 1) * 2 * d;
                float* right = boxes + std::uint64_t{nodes[i + 1].next} * 2 * d;
                for (std::uint64_t k = 0; k < d; ++k) {
                    both[2 * k] = left[k];
                    both[2 * k + 1] = right[k];
                    both[2 * d + 2 * k] = left[d + k];
                    both[2 * d + 2 * k + 1] = right[d + k];
                }
                std::copy_n(both, 2 * d, left);
                std::copy_n(both + 2 * d, 2 * d, right);
            }
        });
    }
}

std::vector<float> KdForest::node_boxes(std::uint32_t c) const {
    const Tree& tree = trees_[c];
    const std::uint64_t d = data_.d;
    std::vector<float> out = make_buffer<float>(tree.boxes.size());
    if (tree.nodes.empty()) return out;
    std::copy_n(tree.boxes.data(), 2 * d, out.data());
    for (std::uint64_t i = 0; i < tree.nodes.size(); ++i) {
        if (tree.nodes[i].next == i + 1) continue;
        const std::uint64_t sides[2] = {i + 1, tree.nodes[i + 1].next};
        const float* lows = tree.boxes.data() + sides[0] * 2 * d;
        const float* highs = tree.boxes.data() + sides[1] * 2 * d;
        for (int side = 0; side < 2; ++side)
            for (std::uint64_t k = 0; k < d; ++k) {
                out[sides[side] * 2 * d + k] = lows[2 * k + side];
                out[sides[side] * 2 * d + d + k] = highs[2 * k + side];
            }
    }
    return out;
}

void KdForest::mark_classes(std::span<const std::uint8_t> classes, bool parallel) {
    if (trees_.size() != 1 || classes.size() != rows_.size())
        raise_fault("classes marked on a forest of class trees");
    const std::vector<KdNode>& nodes = trees_[0].nodes;
    node_classes_ = make_buffer<std::uint8_t>(nodes.size());
    // The leaves from their rows, side by side; then each inner node from its children,
    // which come after it (depth first from the root).
    for_each_range(nodes.size(), parallel && nodes.size() > PASS_NODES, PASS_NODES,
                   [&](std::uint64_t first, std::uint64_t last) {
                       for (std::uint64_t i = first; i < last; ++i) {
                           if (nodes[i].next != i + 1) continue;
                           std::uint8_t present = 0;
                           for (std::uint32_t p = nodes[i].begin; p < nodes[i].end; ++p) {
                               if (classes[p] >= MIXED_MAX_CLASSES)
                                   raise_fault("class beyond a mixed tree's");
                               present |= static_cast<std::uint8_t>(1u << classes[p]);
                           }
                           node_classes_[i] = present;
                       }
                   });
    for (std::uint64_t i = nodes.size(); i-- > 0;)
        if (nodes[i].next != i + 1)
            node_classes_[i] = static_cast<std::uint8_t>(node_classes_[i + 1] | node_classes_[nodes[i + 1].next]);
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
    search_without(c, query, nearest, std::numeric_limits<std::uint32_t>::max());
}

void KdForest::search_without(std::uint32_t c, const float* query, ClassNearest& nearest,
                              std::uint32_t skip) const {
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
        return search_tree<D>(points, h, rows, nodes, boxes, query, nearest, \
                              kernels_->leaf_scan, skip);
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
