/*
 * Rearranges a built forest's node boxes for the search, marks which classes lie under each node,
 * and hands single queries to the kernel variant's search. Nodes lie depth first: an inner node i
 * has its left child at i + 1 and its right child where the left subtree ends, while a leaf's next
 * is i + 1. Boxes must be paired before a search or node_boxes reads them, and a mixed search also
 * needs mark_classes first. The searches change no member of the forest; results go into the
 * caller's ClassNearest.
 */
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

namespace vantrel {

namespace {

// Nodes per task of a pass over a tree's nodes.
constexpr std::uint64_t PASS_NODES = std::uint64_t{1} << 14;

}  // namespace

// Must run exactly once per built tree: a second pass would take the interleaved bounds for plain
// boxes and scramble them.
void KdForest::pair_siblings(bool parallel) {
    const std::uint64_t d = data_.d;
    for (Tree& tree : trees_) {
        const std::vector<KdNode>& nodes = tree.nodes;
        float* boxes = tree.boxes.data();
        // Each parent touches only its own children's places: parents side by side.
        const bool spread = parallel && nodes.size() > PASS_NODES;
        for_each_range(nodes.size(), spread, PASS_NODES, [&](std::uint64_t first, std::uint64_t last) {
            // Holds both children's boxes, 2 d floats each. Writing straight into left would
            // destroy its upper bounds before they are read.
            float both[4 * TREE_MAX_D];
            for (std::uint64_t i = first; i < last; ++i) {
                if (nodes[i].next == i + 1) continue;
                float* left = boxes + (i + 1) * 2 * d;
                // The left child's next is the index just past its subtree. If node 1 is a leaf
                // under root 0, nodes[1].next is 2, so the right child is node 2.
                float* right = boxes + std::uint64_t{nodes[i + 1].next} * 2 * d;
                for (std::uint64_t k = 0; k < d; ++k) {
                    // At d = 2 and k = 1 the lower bounds go to slots 2 and 3, the upper bounds to
                    // slots 6 and 7.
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

// Undoes the pairing into a fresh buffer, leaving the tree's own boxes as they are.
std::vector<float> KdForest::node_boxes(std::uint32_t c) const {
    const Tree& tree = trees_[c];
    const std::uint64_t d = data_.d;
    std::vector<float> out = make_buffer<float>(tree.boxes.size());
    if (tree.nodes.empty()) return out;
    // The root has no sibling, so its box was never interleaved.
    std::copy_n(tree.boxes.data(), 2 * d, out.data());
    for (std::uint64_t i = 0; i < tree.nodes.size(); ++i) {
        if (tree.nodes[i].next == i + 1) continue;
        const std::uint64_t sides[2] = {i + 1, tree.nodes[i + 1].next};
        const float* lows = tree.boxes.data() + sides[0] * 2 * d;
        const float* highs = tree.boxes.data() + sides[1] * 2 * d;
        for (int side = 0; side < 2; ++side)
            for (std::uint64_t k = 0; k < d; ++k) {
                // For the right child (side 1) at d = 2, column 1's lower bound is lows[3] and its
                // upper bound highs[3].
                out[sides[side] * 2 * d + k] = lows[2 * k + side];
                out[sides[side] * 2 * d + d + k] = highs[2 * k + side];
            }
    }
    return out;
}

void KdForest::mark_classes(std::span<const std::uint8_t> classes, bool parallel) {
    // Leaves index classes by row position, so it needs one entry per row.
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
                               // A leaf with rows of classes 0 and 2 gets 1 | 4 = 5.
                               present |= static_cast<std::uint8_t>(1u << classes[p]);
                           }
                           node_classes_[i] = present;
                       }
                   });
    // Going backwards, both children, having higher indices, are final before their parent
    // combines them.
    for (std::uint64_t i = nodes.size(); i-- > 0;)
        if (nodes[i].next != i + 1)
            node_classes_[i] = static_cast<std::uint8_t>(node_classes_[i + 1] | node_classes_[nodes[i + 1].next]);
    // Set last, since search_mixed takes a non-empty classes_ as the sign that the forest is
    // marked.
    classes_ = classes;
}

TreeView KdForest::view(const Tree& tree) const {
    // Empty optional buffers become null pointers. The view borrows the forest's buffers and owns
    // nothing.
    return TreeView{.points = points_,
                    .half_norms = half_.empty() ? nullptr : half_.data(),
                    .rows = rows_.data(),
                    .nodes = tree.nodes.data(),
                    .boxes = tree.boxes.data(),
                    .classes = classes_.empty() ? nullptr : classes_.data(),
                    .node_classes = node_classes_.empty() ? nullptr : node_classes_.data()};
}

void KdForest::search_mixed(const float* query, std::span<ClassNearest> nearest) const {
    if (classes_.empty() || nearest.empty() || nearest.size() > MIXED_MAX_CLASSES)
        raise_fault("mixed search over a forest of class trees");
    const Tree& tree = trees_[0];
    if (tree.nodes.empty()) return;
    search_->search_mixed(view(tree), query, nearest);
}

void KdForest::search(std::uint32_t c, const float* query, ClassNearest& nearest) const {
    // No row is skipped: positions are 32-bit and lie below a 32-bit end, so none can equal the
    // maximum.
    search_without(c, query, nearest, std::numeric_limits<std::uint32_t>::max());
}

void KdForest::search_without(std::uint32_t c, const float* query, ClassNearest& nearest,
                              std::uint32_t skip) const {
    const Tree& tree = trees_[c];
    // A class without rows leaves nearest untouched.
    if (tree.nodes.empty()) return;
    search_->search(view(tree), query, nearest, skip);
}

}  // namespace vantrel
