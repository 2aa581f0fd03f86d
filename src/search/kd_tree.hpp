#pragma once
// Exact nearest-row search at low dimension: one k-d tree per class, built once per engine
// run. A subtree is skipped only when an upper bound on every score in it, widened by the
// most that the rounding of row_score can add, stays below the query's bound; so the tree
// finds exactly the rows (ties included) that scoring every row would find.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/interruption.hpp"
#include "search/kernel_variant.hpp"
#include "search/search.hpp"
#include "search/tree_view.hpp"

namespace vantrel {

// Rows per leaf at most; and for many rows, where smaller trees keep the memory near the rows'
// own size (a node and its box take 28 bytes at 2 columns) at some cost in time.
inline constexpr std::uint32_t LEAF_ROWS = 12;
inline constexpr std::uint32_t LEAN_LEAF_ROWS = 48;

// Columns up to which one tree over the rows of all classes (at most MIXED_MAX_CLASSES, see
// tree_view.hpp and search_mixed) serves the search. Beyond four columns a class's own tree
// and bar prune more than one shared tree saves.
inline constexpr std::uint64_t MIXED_MAX_D = 4;

// Rows per leaf at most of a lean tree at d columns: LEAN_LEAF_ROWS at 2 columns, and more
// where a node's box is wider, so that the nodes take no more memory per row than there;
// beyond 4 columns, where the build's own buffers grow too, half as much.
constexpr std::uint32_t lean_leaf_rows(std::uint64_t d) {
    const std::uint64_t node_bytes = sizeof(KdNode) + 2 * d * sizeof(float);
    const std::uint64_t at_two = sizeof(KdNode) + 4 * sizeof(float);
    const std::uint64_t scale = d > 4 ? 2 : 1;
    return static_cast<std::uint32_t>(
        std::max<std::uint64_t>(LEAN_LEAF_ROWS, scale * LEAN_LEAF_ROWS * node_bytes / at_two));
}

// About the most memory a forest over n rows of d columns takes beside the rows, their list
// and their half norms, to choose a layout by: its nodes and boxes with leaves of at most
// leaf_rows rows, and its builders (in_place and parallel as the forest's, rows put in place
// in streams). A copying forest takes the rows' size more.
std::uint64_t forest_side_bytes(std::uint64_t n, std::uint64_t d, std::uint32_t leaf_rows,
                                bool in_place, bool parallel);

// How a forest is built, for either kind (see KdForest::copying and KdForest::in_place).
struct KdForestBuild {
    const KernelVariant& kernels;  // scores the leaves; the processor must run it
    bool parallel = false;  // on the thread pool, the subtrees of every class at once (the
                            // trees are the same either way)
    const Interruption* interruption = nullptr;  // checked between subtrees, when given: the
                                                 // build throws Interrupted when it stops
    std::uint32_t leaf_rows = LEAF_ROWS;  // rows per leaf at most
};

// What a copying forest keeps of the rows' half norms where the data has none.
enum class CopiedHalfNorms : std::uint8_t {
    none,        // the leaves work each out as they score
    worked_out,  // worked out as the rows are placed: the same values, kept (n floats)
};

// A copying forest's own choices.
struct KdForestCopy {
    CopiedHalfNorms half = CopiedHalfNorms::none;
    // Null, or the vector that holds data.points, which the forest empties as soon as it has
    // its copy: a search owning its rows then never holds them twice once the trees are built.
    std::vector<float>* release = nullptr;
};

// How rows put in place go into the trees' order.
enum class Placing : std::uint8_t {
    cycles,   // cycle by cycle, with a bit a row
    streams,  // through memory in streams, several times faster, with 4 bytes a row for their
              // places while that runs
};

// An in-place forest's rows: data.points itself, writable (the data given no half norms).
struct KdForestPlace {
    std::span<float> points;  // data.points, n x d: afterwards in the trees' order
    std::vector<float> half;  // the rows' half norms in row order (n), or empty: none kept,
                              // the leaves work them out
    Placing placing = Placing::cycles;
};

class KdForest {
public:
    // Rows of class c are rows[offsets[c] .. offsets[c + 1]); the trees reorder each class's
    // range of rows in place. d must be 1 ... TREE_MAX_D.
    //
    // copying: the trees copy the rows' values into their order (and the half norms, where
    // data has them; else as copy.half says).
    static KdForest copying(const SearchData& data, std::span<std::uint32_t> rows,
                            std::span<const std::uint32_t> offsets, const KdForestBuild& build,
                            KdForestCopy copy = {});
    // in_place: the trees put place.points into their order where it lies, data.points no
    // longer holding row j at j * d, and keep place.half in that order.
    static KdForest in_place(const SearchData& data, std::span<std::uint32_t> rows,
                             std::span<const std::uint32_t> offsets, const KdForestBuild& build,
                             KdForestPlace place);

    // Keeps the half norms' buffer for the next forest's (kept_buffers.hpp).
    ~KdForest();
    KdForest(KdForest&&) noexcept = default;
    KdForest& operator=(KdForest&&) noexcept = default;

    // Offers to `nearest` every row of class c whose score for the query (d values) may
    // reach nearest.bar(); rows that cannot are skipped.
    void search(std::uint32_t c, const float* query, ClassNearest& nearest) const;

    // The same, but the row at position `skip` of the trees' order (rows[skip]) is never
    // offered: a row's leave-one-out search within its own class.
    void search_without(std::uint32_t c, const float* query, ClassNearest& nearest,
                        std::uint32_t skip) const;

    // For a forest of one tree over rows of several classes (offsets {0, n}) whose classes
    // are marked (mark_classes), each below nearest.size() <= MIXED_MAX_CLASSES: offers
    // every row to nearest[its class] that may reach that class's bar, or else change the
    // query's pair.
    // Rows farther than two rows of different classes already taken cannot be in the pair:
    // the classes' floors rise to that as the search goes.
    void search_mixed(const float* query, std::span<ClassNearest> nearest) const;

    // Makes a forest of one tree over rows of several classes ready for search_mixed:
    // classes[i] is the class of the row at position i of the trees' order (n values, each
    // below MIXED_MAX_CLASSES), kept by reference. parallel: on the thread pool.
    void mark_classes(std::span<const std::uint8_t> classes, bool parallel);

    // For tests: class c's nodes, their boxes as the search holds them (Tree::boxes), each
    // node's own box (d lower then d upper bounds per node), and the rows' values (n x d) and
    // half norms (n, or empty) in the trees' order.
    std::span<const KdNode> nodes(std::uint32_t c) const { return trees_[c].nodes; }
    std::span<const float> boxes(std::uint32_t c) const { return trees_[c].boxes; }
    std::vector<float> node_boxes(std::uint32_t c) const;
    const float* points() const { return points_; }
    std::span<const float> half_norms() const { return half_; }

    // One class's tree: nodes depth first from the root, and 2 d bounds per node. The builder
    // leaves each node's own box there (d lower then d upper bounds of its rows); the search
    // reads them as pair_siblings leaves them. Empty for a class without rows. (Public for
    // the builder.)
    struct Tree {
        std::vector<KdNode> nodes;
        std::vector<float> boxes;
    };

private:
    KdForest(const SearchData& data, std::span<std::uint32_t> rows,
             std::span<const std::uint32_t> offsets, const KernelVariant& kernels);
    // The trees at D = data_.d columns, over the rows copied (copy_, when copying) or where
    // they lie; then place's rows put in the trees' order, when given.
    template <int D>
    void build(std::span<const std::uint32_t> offsets, const KdForestBuild& how, bool copying,
               KdForestPlace* place);
    // The rows' values copied in the rows' order (before the build, which keeps them so);
    // or put into the trees' order where they are, after it.
    template <int D>
    void gather(bool parallel, const Interruption* interruption);
    template <int D>
    void reorder(KdForestPlace& place, const Interruption* interruption);
    // The boxes of every two children side by side, as the search reads them: the root's box
    // stays in place; the left child's place takes the children's lower bounds and the right
    // child's their upper bounds, column by column, the left child's first (lo_l[0], lo_r[0],
    // lo_l[1], lo_r[1], ...). Every node but the root is one child of one parent, so each
    // place is read and written once.
    void pair_siblings(bool parallel);
    template <int D>
    void permute_cycles(float* points, std::vector<float>& half,
                        const Interruption* interruption) const;
    template <int D>
    void permute_stretches(float* points, std::vector<float>& half,
                           const Interruption* interruption) const;
    TreeView view(const Tree& tree) const;

    SearchData data_;
    std::span<std::uint32_t> rows_;
    // The rows' values and half norms in the trees' order (position i holds row rows_[i],
    // the same floats): a leaf's rows lie side by side, not scattered over the data.
    const float* points_ = nullptr;  // n x d, row-major: copy_, or the data reordered
    std::unique_ptr<float[]> copy_;  // left uninitialised: the copy writes it on the pool
    std::vector<float> half_;  // n, or empty where the leaves work them out
    const TreeSearch* search_;  // the kernel variant's search at data_.d columns
    std::vector<Tree> trees_;  // one per class
    // One tree over several classes: each row's class in the trees' order (n), and per
    // node the classes of its rows (bit c for class c).
    std::span<const std::uint8_t> classes_;
    std::vector<std::uint8_t> node_classes_;
};

}  // namespace vantrel
