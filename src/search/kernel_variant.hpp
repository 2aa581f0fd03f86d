#pragma once
// The variants of the search kernels, one per instruction set, and the table that chooses
// among them. Each variant is compiled in a file of its own with its own flags and gives
// row_score's values bit for bit, so the choice changes speed, never a result. On x86-64 the
// variants are chosen at run time by what the processor and the operating system support;
// elsewhere the build picks them by target (NEON on every aarch64 processor), and the
// portable variant, plain C++, is in every build.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "search/search.hpp"
#include "search/tree_view.hpp"

namespace vantrel {

struct FusedBlock;

// Where a fused scan finds the values and the half norm of row rows[i] of its list.
enum class RowLayout : std::uint8_t {
    indexed,      // values at data[rows[i] * d], half norm at h[rows[i]]
    listed_half,  // values at data[rows[i] * d], half norm at h[i]
    in_order,     // values at data[i * d], half norm at h[i]: the listed rows side by side
};

// A variant's k-d tree search for one column count D.
struct TreeSearch {
    // Offers to `nearest` every row of the tree (one class's) whose score for the query (D
    // values) may reach nearest.bar(), in the order the walk meets them, but for the row at
    // position `skip` (none when beyond every leaf).
    void (*search)(const TreeView& tree, const float* query, ClassNearest& nearest,
                   std::uint32_t skip);
    // A tree over rows of several classes (tree.classes set), each below nearest.size() <=
    // MIXED_MAX_CLASSES: offers every row to nearest[its class] that may reach that class's
    // bar, or else change the query's pair.
    void (*search_mixed)(const TreeView& tree, const float* query, std::span<ClassNearest> nearest);
    // A leaf: offers rows[begin .. end) to `nearest`, in order, each whose score reaches
    // nearest.bar() as it is then; bar: nearest.bar() as it is at the start. Returns
    // nearest.bar() as it is after. data and h in the leaves' order: row rows[i]'s D values at
    // data[i * D] and its half norm at h[i]; h null: each half norm is worked out from the
    // row, the same value.
    float (*leaf_scan)(const float* data, const float* h, const std::uint32_t* rows,
                       std::uint32_t begin, std::uint32_t end, const float* query, float bar,
                       ClassNearest& nearest);
};

// A variant's passes over the contiguous rows of the preparation (row i of `count` at
// first + i * row_stride, d values side by side), doubles or floats, in double precision.
struct PackedRows {
    // The rows' bounds folded into lo and hi (d values each), lo[j] = x < lo[j] ? x : lo[j]
    // and hi[j] = x > hi[j] ? x : hi[j]; false when a value is NaN or infinite.
    bool (*bound_doubles)(const double* first, std::int64_t row_stride, std::uint64_t count,
                          std::uint64_t d, double* lo, double* hi);
    bool (*bound_floats)(const float* first, std::int64_t row_stride, std::uint64_t count,
                         std::uint64_t d, double* lo, double* hi);
    // [wide]: (x - center[j]) / divisor, or, wide, ((x - center[j]) * 0.5) / divisor, rounded
    // once to single precision, into out (count x d, row-major).
    using Convert = void (*)(const double* first, std::int64_t row_stride, std::uint64_t count,
                             std::uint64_t d, const double* center, double divisor, float* out);
    using ConvertFloats = void (*)(const float* first, std::int64_t row_stride,
                                   std::uint64_t count, std::uint64_t d, const double* center,
                                   double divisor, float* out);
    std::array<Convert, 2> convert_doubles;
    std::array<ConvertFloats, 2> convert_floats;
};

// One subtable of the identity check (preparation/identity.cpp) as its insertion reads it.
struct IdentityTable {
    std::uint32_t* first;     // capacity slots in groups of 16 from here, 64-byte aligned
    std::uint64_t capacity;   // a multiple of 16, below 2^32
    std::uint64_t groups;     // capacity / 16
    std::uint64_t stored;     // slots taken
    unsigned index_bits;      // row + 1 in the low bits of a slot, the hash's tag above
};

// Entries [begin, end) of a run of rows for one subtable: row first_row + rows[e] (of points,
// row-major, d values each; classes: one per row), with hash hashes[e].
struct IdentityRun {
    const std::uint64_t* hashes;
    const std::uint32_t* rows;
    std::uint64_t first_row;
    const float* points;
    std::uint64_t d;
    const std::uint32_t* classes;
};

// Pair-words of the identity check's NH keys: rows of up to twice as many values are hashed
// in one block.
inline constexpr std::uint64_t IDENTITY_NH_WORDS = 32;

// Entries a run's insertion prefetches the home group of ahead.
inline constexpr std::uint32_t IDENTITY_PREFETCH_AHEAD = 8;

// A variant's steps of the preparation's identity check (see row_identity.inc).
struct IdentitySteps {
    // A group of 16 slots, 64-byte aligned (0: empty; else tag << index_bits | row + 1): bit
    // k of the low 32 bits, slot k is empty; of the high 32, slot k holds a row tagged `tag`.
    std::uint64_t (*group_masks)(const std::uint32_t* group, std::uint32_t tag, unsigned index_bits);
    // The NH sum of `steps` steps of four values (two pair-words each) under keys[0 .. 2 steps).
    std::uint64_t (*nh_steps)(const float* values, const std::uint64_t* keys, std::uint64_t steps);
    // The identity check's hashes of `count` rows of d <= 2 IDENTITY_NH_WORDS values side by
    // side: of each row, the NH sum of its pair-words (values 2t and 2t + 1, the second 0 past
    // the end) under keys[t], plus offset, through MurmurHash3's finaliser.
    void (*nh_rows)(const float* rows, std::uint64_t d, std::uint64_t count,
                    const std::uint64_t* keys, std::uint64_t offset, std::uint64_t* out);
    // Stores the rows of entries begin, begin + 1, ... in the table in that order (a row equal
    // to an earlier stored row, +0.0 == -0.0, is not stored again). Returns the entry it
    // stopped before: `end`; or one whose row equals an earlier row of another class (clash
    // set), which is not stored; or one met with the table 7/8 full, for the caller to grow.
    std::uint32_t (*insert_rows)(IdentityTable& table, const IdentityRun& run, std::uint32_t begin,
                                 std::uint32_t end, bool& clash);
};

// Per-column bounds of `count` records of 4 q floats each, side by side, into lo and hi (4 q
// values each), from +inf and -inf, by x < l ? x : l and x > h ? x : h: the k-d tree
// builder's records (kd_build.cpp), entry q - 1.
using RecordBounds = void (*)(const float* records, std::uint32_t count, float* lo, float* hi);
inline constexpr int RECORD_QUADS = 3;

// A variant's prescreen: at least_d .. most_d columns (none where most_d is 0) its fused scan
// sifts rows by integer scores of values rounded to bytes first (FusedBlock::rounded_queries,
// rounded_rows; rounded_values.hpp has the layouts), with these to round them.
struct Prescreen {
    std::uint64_t least_d = 0;
    std::uint64_t most_d = 0;
    // The rows at positions first .. first + count (values of position p at data[rows[p] * d],
    // or at data[p * d] where rows is null) into RoundedRowsView's layout from position 0:
    // words, step, norm and error at p.
    void (*round_rows)(const float* data, std::uint64_t d, const std::uint32_t* rows,
                       std::uint64_t first, std::uint64_t count, std::uint32_t* words,
                       float* step, float* norm, float* error) = nullptr;
    // The transposed queries (d x width, a whole number of groups) into RoundedQueries'
    // layout.
    void (*round_queries)(const float* lanes, std::uint64_t d, std::uint64_t width,
                          std::int32_t* words, float* step, float* norm, float* error,
                          std::int32_t* offset) = nullptr;
    bool covers(std::uint64_t d) const { return d >= least_d && d <= most_d; }
};

// One variant's entry points and what they need. Its file defines it as constant data, so
// nothing of a variant runs before runs_here() has said that it may.
struct KernelVariant {
    const char* name;
    bool (*runs_here)();  // the processor and the operating system support the variant
    std::uint64_t group;  // lanes per vector of the fused scan: a block of queries is padded to
                          // a multiple of it
    // Offers every row rows[0 .. count) (row-major values and half norms h, found as
    // `layout` says) whose score reaches a query's bound to that query's ClassNearest, as row
    // rows[i], in list order.
    void (*fused_scan)(const float* data, std::uint64_t d, const float* h,
                       const std::uint32_t* rows, std::uint64_t count, RowLayout layout,
                       const FusedBlock& block);
    // Where the fused scan takes rounded queries and rows; it gives the same records with or
    // without them.
    Prescreen prescreen;
    // The k-d tree's search at D columns, trees[D - 1]: the walk, its bounds and its leaves
    // compiled together, with no call per node or leaf.
    std::array<TreeSearch, TREE_MAX_D> trees;
    // A leaf's scan (TreeSearch::leaf_scan) at any column count d: rows rows[i]'s d values at
    // data[i * d], its half norm at h[i] (h null: worked out from the row).
    float (*row_scan)(const float* data, std::uint64_t d, const float* h,
                      const std::uint32_t* rows, std::uint32_t begin, std::uint32_t end,
                      const float* query, float bar, ClassNearest& nearest);
    // row_score(query, row, d, half): one row's score, as a query's warm start scores its
    // hinted rows.
    float (*score)(const float* query, const float* row, std::uint64_t d, float half);
    // Folds rows [begin, end) of data (row-major, d values each) into lo and hi (d values
    // each), column by column: lo[j] = x < lo[j] ? x : lo[j], hi[j] = x > hi[j] ? x : hi[j].
    void (*fold_bounds)(const float* data, std::uint64_t d, std::uint64_t begin,
                        std::uint64_t end, float* lo, float* hi);
    std::array<RecordBounds, RECORD_QUADS> record_bounds;
    PackedRows packed;
    IdentitySteps identity;
};

// Every variant this build has, the portable one first, then by rising width.
std::span<const KernelVariant* const> kernel_variants();

// `requested` when the processor runs it (a fault when it does not); null asks for the
// widest variant the processor runs.
const KernelVariant& resolve_kernel_variant(const KernelVariant* requested);

// For the variants' own files: true everywhere; and the fault of a tree deeper than the
// search's stack, raised out of line.
bool runs_everywhere();
[[noreturn]] void raise_tree_too_deep();

}  // namespace vantrel
