#pragma once
// What the kernel variants read of a k-d tree built by KdForest (kd_tree.hpp): its nodes, its
// boxes and its rows in the trees' order, as plain pointers.

#include <cstdint>

namespace vantrel {

// Columns up to which the trees are built.
inline constexpr std::uint64_t TREE_MAX_D = 8;

// Classes up to which one tree over the rows of all classes serves the search (see
// KdForest::search_mixed).
inline constexpr std::uint32_t MIXED_MAX_CLASSES = 8;

// A node of a class's tree, in depth-first order.
struct KdNode {
    std::uint32_t begin;  // rows[begin .. end) below this node
    std::uint32_t end;
    std::uint32_t next;   // the node after this subtree; a leaf's is its own index + 1, an
                          // inner node's children are index + 1 and the first child's next
};

// One tree of D columns and the rows below it, positions 0 .. n of the trees' order.
struct TreeView {
    const float* points;             // n x D, row-major: position i holds row rows[i]
    const float* half_norms;         // n, or null: the leaves work each out from its row
    const std::uint32_t* rows;       // n row indices
    const KdNode* nodes;             // depth first from the root, node 0
    const float* boxes;              // 2 D per node, as KdForest::pair_siblings leaves them
    const std::uint8_t* classes;     // a tree over several classes: n, each position's class;
                                     // else null
    const std::uint8_t* node_classes;  // with classes: per node, bit c for each class c of
                                       // its rows
};

}  // namespace vantrel
