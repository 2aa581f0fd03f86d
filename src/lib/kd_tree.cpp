#include "lib/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/checked.hpp"
#include "lib/errors.hpp"

namespace vantrel {

namespace {

// Rows per leaf at most.
constexpr std::uint32_t LEAF_ROWS = 12;

// Deepest path of a tree over fewer than 2^32 rows, with room to spare for the stack.
constexpr int STACK_DEPTH = 80;

// How far row_score may lie above the exact q . x - 0.5 |x|^2 of a row x in a box, relative
// to sum_k |q_k| m_k + 0.5 m_k^2 (m_k = the box's largest magnitude in column k): d products
// added in turn, the half norm's own d-term sum, and the final subtraction each lose at most
// (d + 1) units of 2^-24 of that sum; the bound itself, in double precision, far less. A
// small absolute term covers underflow.
double rounding_margin(std::uint64_t d, double magnitude) {
    return static_cast<double>(2 * d + 6) * 0x1p-24 * magnitude + 0x1p-100;
}

// An upper bound on the score of any row inside the box [lo, hi] for the query, widened by
// the rounding margin: no row in the box can score above it. NaN for a NaN query, which
// then prunes nothing.
template <int D>
[[gnu::always_inline]] inline double box_bound(const float* lo, const float* hi, const float* q) {
    double bound = 0.0;
    double magnitude = 0.0;
    for (int k = 0; k < D; ++k) {
        const double qk = q[k];
        const double l = lo[k];
        const double h = hi[k];
        // q x - x^2 / 2 is concave in x, highest at the point of [l, h] nearest to q.
        const double x = qk < l ? l : (qk > h ? h : qk);
        bound += qk * x - 0.5 * x * x;
        const double m = std::max(std::fabs(l), std::fabs(h));
        magnitude += std::fabs(qk) * m + 0.5 * m * m;
    }
    return bound + rounding_margin(D, magnitude);
}

}  // namespace

KdForest::KdForest(const SearchData& data, std::span<std::uint32_t> rows,
                   std::span<const std::uint32_t> offsets, bool fma)
    : data_(data), rows_(rows), fma_(fma) {
    if (fma && !__builtin_cpu_supports("fma")) raise_fault("the processor lacks fused multiply-add");
    if (data.d == 0 || data.d > TREE_MAX_D) raise_fault("k-d tree for an unsupported dimension");
    if (offsets.empty() || offsets.back() != rows.size()) raise_fault("class offsets do not cover the rows");
    const std::uint64_t classes = offsets.size() - 1;
    reserve_checked(roots_, checked_add(classes, 1));
    reserve_checked(nodes_, checked_add(checked_mul(rows.size() / LEAF_ROWS + 1, 4), classes));
    for (std::uint64_t c = 0; c < classes; ++c) {
        roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
        if (offsets[c] < offsets[c + 1]) build(offsets[c], offsets[c + 1]);
    }
    roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
}

std::uint32_t KdForest::build(std::uint32_t begin, std::uint32_t end) {
    const std::uint64_t d = data_.d;
    const std::uint32_t index = static_cast<std::uint32_t>(nodes_.size());
    if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max()) raise_fault("k-d tree too large");
    nodes_.push_back(Node{begin, end, 0});
    const std::uint64_t box = boxes_.size();
    boxes_.resize(checked_add(box, 2 * d));
    float* lo = boxes_.data() + box;
    float* hi = lo + d;
    std::fill_n(lo, d, std::numeric_limits<float>::infinity());
    std::fill_n(hi, d, -std::numeric_limits<float>::infinity());
    const float* points = data_.points.data();
    for (std::uint32_t i = begin; i < end; ++i) {
        const float* x = points + std::uint64_t{rows_[i]} * d;
        for (std::uint64_t k = 0; k < d; ++k) {
            lo[k] = std::min(lo[k], x[k]);
            hi[k] = std::max(hi[k], x[k]);
        }
    }
    if (end - begin > LEAF_ROWS) {
        std::uint64_t axis = 0;
        for (std::uint64_t k = 1; k < d; ++k)
            if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
        const std::uint32_t mid = begin + (end - begin) / 2;
        // Ties broken by row index: a strict order, so the split never depends on the
        // sort's internals.
        std::nth_element(rows_.begin() + begin, rows_.begin() + mid, rows_.begin() + end,
                         [points, d, axis](std::uint32_t a, std::uint32_t b) {
                             const float xa = points[std::uint64_t{a} * d + axis];
                             const float xb = points[std::uint64_t{b} * d + axis];
                             return xa < xb || (xa == xb && a < b);
                         });
        build(begin, mid);
        build(mid, end);
    }
    nodes_[index].next = static_cast<std::uint32_t>(nodes_.size());
    return index;
}

namespace {

struct Pending {
    std::uint32_t node;
    double bound;
};

}  // namespace

template <int D, class Node>
[[gnu::always_inline]] inline void search_tree(const float* points, const float* half_norms,
                                               const std::uint32_t* rows, const Node* nodes,
                                               const float* boxes, std::uint32_t root,
                                               const float* q, float floor,
                                               ClassNearest& nearest) {
    const auto reach = [&] { return std::max(floor, nearest.score); };
    Pending stack[STACK_DEPTH];
    int top = 0;
    stack[top++] = Pending{root, box_bound<D>(boxes + std::uint64_t{root} * 2 * D,
                                              boxes + std::uint64_t{root} * 2 * D + D, q)};
    while (top > 0) {
        const Pending item = stack[--top];
        // A bound below the reach rules out every row below; a NaN bound rules out nothing.
        if (item.bound < static_cast<double>(reach())) continue;
        const auto& node = nodes[item.node];
        if (node.next == item.node + 1) {
            float bar = reach();
            for (std::uint32_t i = node.begin; i < node.end; ++i) {
                const std::uint32_t j = rows[i];
                const float s = row_score(q, points + std::uint64_t{j} * D, D, half_norms[j]);
                if (!(s >= bar)) continue;
                nearest.offer(s, j);
                bar = reach();
            }
            continue;
        }
        const std::uint32_t left = item.node + 1;
        const std::uint32_t right = nodes[left].next;
        const double bl = box_bound<D>(boxes + std::uint64_t{left} * 2 * D,
                                       boxes + std::uint64_t{left} * 2 * D + D, q);
        const double br = box_bound<D>(boxes + std::uint64_t{right} * 2 * D,
                                       boxes + std::uint64_t{right} * 2 * D + D, q);
        if (top + 2 > STACK_DEPTH) raise_fault("k-d tree deeper than its search stack");
        // The more promising child is searched first: it raises the reach sooner.
        if (bl >= br) {
            stack[top++] = Pending{right, br};
            stack[top++] = Pending{left, bl};
        } else {
            stack[top++] = Pending{left, bl};
            stack[top++] = Pending{right, br};
        }
    }
}

// Two copies of the search: with the processor's fused multiply-add, and one that scores
// through the C library's fmaf, for processors without it. Both give row_score's values.
template <int D, class Node>
void search_plain(const float* points, const float* h, const std::uint32_t* rows,
                  const Node* nodes, const float* boxes, std::uint32_t root, const float* q,
                  float floor, ClassNearest& nearest) {
    search_tree<D>(points, h, rows, nodes, boxes, root, q, floor, nearest);
}

template <int D, class Node>
[[gnu::target("fma")]] void search_fma(const float* points, const float* h,
                                       const std::uint32_t* rows, const Node* nodes,
                                       const float* boxes, std::uint32_t root, const float* q,
                                       float floor, ClassNearest& nearest) {
    search_tree<D>(points, h, rows, nodes, boxes, root, q, floor, nearest);
}

void KdForest::search(std::uint32_t c, const float* query, float floor,
                      ClassNearest& nearest) const {
    const std::uint32_t root = roots_[c];
    if (root == roots_[c + 1]) return;
    const float* points = data_.points.data();
    const float* h = data_.half_norms.data();
    switch (data_.d) {
#define VANTREL_TREE_CASE(D)                                                                  \
    case D:                                                                                   \
        return fma_ ? search_fma<D>(points, h, rows_.data(), nodes_.data(), boxes_.data(),   \
                                    root, query, floor, nearest)                              \
                    : search_plain<D>(points, h, rows_.data(), nodes_.data(), boxes_.data(), \
                                      root, query, floor, nearest);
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
