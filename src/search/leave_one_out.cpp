#include "search/leave_one_out.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/large_buffer.hpp"
#include "core/thread_pool.hpp"
#include "search/fused_scan.hpp"
#include "search/rounded_values.hpp"
#include "search/kd_tree.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

constexpr double NO_KEY = std::numeric_limits<double>::infinity();

// Values a scan goes over between interruption checks.
constexpr std::uint64_t CHECK_VALUES = std::uint64_t{1} << 20;

// Rows a tree task searches between interruption checks and progress reports.
constexpr std::uint64_t TREE_STRETCH = 1024;

// Rows per block of the scan: the queries of one pass of the kernel.
constexpr std::uint64_t BLOCK_ROWS = NearestSearch::MAX_QUERIES;

// The rows grouped by class: class c's rows take positions offsets[c] .. offsets[c + 1], and
// position p holds row order[p] (once the rows are put in that order).
struct ClassGroups {
    std::vector<std::uint32_t> order;    // n row indices
    std::vector<std::uint32_t> offsets;  // classes + 1
};

template <class Class>
ClassGroups group(std::span<const Class> classes, std::uint32_t count) {
    ClassGroups groups{.order = make_large_buffer<std::uint32_t>(classes.size()),
                       .offsets = make_buffer<std::uint32_t>(checked_add(count, 1))};
    for (const Class c : classes) ++groups.offsets[c + std::uint64_t{1}];
    for (std::uint32_t c = 0; c < count; ++c) groups.offsets[c + 1] += groups.offsets[c];
    std::vector<std::uint32_t> next(groups.offsets.begin(), groups.offsets.end() - 1);
    for (std::uint64_t i = 0; i < classes.size(); ++i)
        groups.order[next[classes[i]]++] = static_cast<std::uint32_t>(i);
    return groups;
}

// The classes grouped and freed: narrowed to one or two bytes first where they fit, so that
// the classes and the row list never take 8 bytes a row together.
ClassGroups group_owned(std::vector<std::uint32_t>& classes) {
    std::uint32_t count = 0;
    for (const std::uint32_t c : classes) count = std::max(count, c + 1);
    const auto narrowed = [&]<class Class>(Class) {
        std::vector<Class> narrow = make_large_buffer<Class>(classes.size());
        std::copy(classes.begin(), classes.end(), narrow.begin());
        classes = std::vector<std::uint32_t>();
        return group(std::span<const Class>(narrow), count);
    };
    if (count <= 0x100) return narrowed(std::uint8_t{});
    if (count <= 0x10000) return narrowed(std::uint16_t{});
    ClassGroups groups = group(std::span<const std::uint32_t>(classes), count);
    classes = std::vector<std::uint32_t>();
    return groups;
}

// Position p takes row order[p], cycle by cycle: one row held aside per cycle and a bit per
// place, instead of a second copy of the rows.
void put_in_order(std::vector<float>& points, std::uint64_t d, std::span<const std::uint32_t> order) {
    const std::uint64_t n = order.size();
    std::vector<std::uint64_t> placed = make_buffer<std::uint64_t>(n / 64 + 1);
    std::vector<float> held = make_buffer<float>(d);
    float* const x = points.data();
    for (std::uint64_t start = 0; start < n; ++start) {
        if ((placed[start / 64] >> (start % 64)) & 1) continue;
        std::copy_n(x + start * d, d, held.data());
        for (std::uint64_t p = start;;) {
            placed[p / 64] |= std::uint64_t{1} << (p % 64);
            const std::uint64_t q = order[p];
            if (q == start) {
                std::copy_n(held.data(), d, x + p * d);
                break;
            }
            std::copy_n(x + q * d, d, x + p * d);
            p = q;
        }
    }
}

// Rows from which the trees beat the scan at d columns, for overlapping classes: every row
// is a query and the scan makes n^2 scores, so that it wins over a tree for fewer rows the
// fewer columns there are.
std::uint64_t tree_min_rows(std::uint64_t d) {
    constexpr std::uint64_t from[TREE_MAX_D + 1] = {0, 2048, 2048, 2048, 8192,
                                                    30000, 60000, 120000, 250000};
    return from[d];
}

// Whether the trees search: low d, finite rows (a finite largest half norm), and for an
// automatic path, rows enough.
bool trees_search(std::uint64_t n, std::uint64_t d, double largest, SearchPath path) {
    if (path == SearchPath::fused || d == 0 || d > TREE_MAX_D ||
        !(largest < std::numeric_limits<double>::infinity()))
        return false;
    return path == SearchPath::tree || n >= tree_min_rows(d);
}

// What the search keeps beside the rows: the half norms (else worked out where rows are
// scored, the same values) and, for the trees, the most rows per leaf.
struct Kept {
    bool half;
    std::uint32_t leaf_rows;
};

// The first of: half norms with leaves of 1, 2, 4 times LEAF_ROWS rows, whose row list, half
// norms and trees fit options.side_bytes; else none, with lean leaves.
Kept choose_kept(std::uint64_t n, std::uint64_t d, bool tree, const SearchOptions& options) {
    const Kept compact{.half = false, .leaf_rows = lean_leaf_rows(d)};
    switch (options.layout) {
        case SearchLayout::automatic:
            break;
        case SearchLayout::compact:
            return compact;
        case SearchLayout::full:
        case SearchLayout::placed:
            return Kept{.half = true, .leaf_rows = LEAF_ROWS};
    }
    const std::uint64_t per_row = checked_mul(n, 2 * sizeof(std::uint32_t));  // list, half norms
    if (!tree) return checked_add(per_row, n / 8) <= options.side_bytes
                          ? Kept{.half = true, .leaf_rows = LEAF_ROWS}
                          : compact;
    for (const std::uint32_t scale : {1u, 2u, 4u}) {
        const std::uint32_t leaf = scale * LEAF_ROWS;
        if (checked_add(per_row, forest_side_bytes(n, d, leaf, true, options.parallel)) <= options.side_bytes)
            return Kept{.half = true, .leaf_rows = leaf};
    }
    return compact;
}

// Consecutive rows of one class that are searched together: positions begin .. end.
struct Block {
    std::uint32_t cls;
    std::uint64_t begin;
    std::uint64_t end;
};

// One thread's working space for the scan's blocks.
struct BlockScratch {
    std::vector<float> lanes;  // the block's rows transposed, d x width from a cache line
    std::vector<float> half;   // a stretch's half norms, where none is kept
    RoundedLanes rounded;      // the block's rows rounded, where the variant prescreens
    alignas(64) float bounds[BLOCK_ROWS];
    ClassNearest same[BLOCK_ROWS];
    ClassNearest other[BLOCK_ROWS];
};

class LeaveOneOutRun {
public:
    LeaveOneOutRun(SearchRows& rows, const SearchOptions& options, LeaveOneOut& out)
        : n_(rows.n), d_(rows.d), options_(options), out_(out),
          variant_(resolve_kernel_variant(options.simd)), groups_(group_owned(rows.classes)),
          largest_(largest_half_norm(rows.points, rows.n, rows.d, options.parallel)),
          tree_(trees_search(n_, d_, largest_, options.path)),
          kept_(choose_kept(n_, d_, tree_, options)), owner_(std::this_thread::get_id()) {}

    void run(std::vector<float>& points) {
        if (tree_) run_trees(points);
        else run_scan(points);
        report_progress(options_.interruption, n_, n_);
    }

private:
    void run_trees(std::vector<float>& points) {
        std::vector<float> half;
        if (kept_.half) half = half_squared_norms(points, n_, d_, options_.parallel);
        const KdForest forest = KdForest::in_place(
            SearchData{.n = n_, .d = d_, .points = points, .classes = {}, .half_norms = {}},
            groups_.order, groups_.offsets,
            {.kernels = variant_, .parallel = options_.parallel,
             .interruption = options_.interruption, .leaf_rows = kept_.leaf_rows},
            {.points = std::span<float>(points), .half = std::move(half),
             .placing = kept_.half ? Placing::streams : Placing::cycles});
        const std::uint64_t stretches = (n_ + TREE_STRETCH - 1) / TREE_STRETCH;
        for_each_range(stretches, options_.parallel, 1, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t s = first; s < last; ++s) {
                check_interruption(options_.interruption);
                const std::uint64_t begin = s * TREE_STRETCH, end = std::min(n_, begin + TREE_STRETCH);
                search_trees(forest, begin, end);
                done(end - begin);
            }
        });
    }

    // Both neighbours of the rows at positions begin .. end, in the trees' order.
    void search_trees(const KdForest& forest, std::uint64_t begin, std::uint64_t end) {
        const std::vector<std::uint32_t>& offsets = groups_.offsets;
        auto c = static_cast<std::uint32_t>(
            std::upper_bound(offsets.begin(), offsets.end(), begin) - offsets.begin() - 1);
        for (std::uint64_t p = begin; p < end; ++p) {
            while (p >= offsets[c + 1]) ++c;
            const float* q = forest.points() + p * d_;
            const double margin = ranking_margin(q, d_, largest_);
            ClassNearest same{.margin = margin};
            forest.search_without(c, q, same, static_cast<std::uint32_t>(p));
            same.settle(q, 1, d_);
            ClassNearest other{.margin = margin};
            for (std::uint32_t k = 0; k + 1 < offsets.size(); ++k)
                if (k != c) forest.search(k, q, other);
            other.settle(q, 1, d_);
            write(groups_.order[p], same, other);
        }
    }

    void run_scan(std::vector<float>& points) {
        put_in_order(points, d_, groups_.order);
        points_ = points.data();
        if (kept_.half) half_ = half_squared_norms(points, n_, d_, options_.parallel);
        rounded_ = RoundedRows(points_, d_, nullptr, rounded_rows(), variant_, options_.parallel);
        std::vector<Block> blocks;
        const std::vector<std::uint32_t>& offsets = groups_.offsets;
        for (std::uint32_t c = 0; c + 1 < offsets.size(); ++c)
            for (std::uint64_t p = offsets[c]; p < offsets[c + 1]; p += BLOCK_ROWS)
                blocks.push_back(Block{.cls = c, .begin = p,
                                       .end = std::min<std::uint64_t>(offsets[c + 1], p + BLOCK_ROWS)});
        for_each_range(blocks.size(), options_.parallel, 1, [&](std::uint64_t first, std::uint64_t last) {
            BlockScratch s;
            for (std::uint64_t b = first; b < last; ++b) {
                scan_block(blocks[b], s);
                done(blocks[b].end - blocks[b].begin);
            }
        });
    }

    const float* row(std::uint64_t p) const { return points_ + p * d_; }

    // Both neighbours of the block's rows, every class's rows through the kernel once.
    void scan_block(const Block& block, BlockScratch& s) {
        const std::uint64_t count = block.end - block.begin;
        const std::uint64_t group = variant_.group;
        const std::uint64_t width = (count + group - 1) / group * group;
        const std::uint64_t spare = CACHE_LINE / sizeof(float) - 1;
        const std::uint64_t needed = checked_add(checked_mul(d_, width), spare);
        if (s.lanes.size() < needed) s.lanes = make_buffer<float>(needed);
        float* const q = first_on_line(s.lanes.data());
        for (std::uint64_t k = 0; k < d_; ++k)
            for (std::uint64_t t = 0; t < width; ++t) q[k * width + t] = t < count ? row(block.begin + t)[k] : 0.0f;
        for (std::uint64_t t = 0; t < width; ++t) {
            const double margin = t < count ? ranking_margin(row(block.begin + t), d_, largest_) : 0.0;
            s.same[t] = ClassNearest{.margin = margin};
            s.other[t] = ClassNearest{.margin = margin};
        }
        const RoundedQueries* rounded =
            rounded_.empty() ? nullptr : &s.rounded.round(variant_, q, d_, width);
        const FusedBlock same{.queries = q, .width = width, .bounds = s.bounds, .nearest = s.same,
                              .rounded_queries = rounded};
        start(same, count);
        scan(groups_.offsets[block.cls], block.begin, same, s.half);
        scan(block.end, groups_.offsets[block.cls + 1], same, s.half);
        own_rows(block, s.same);
        const FusedBlock other{.queries = q, .width = width, .bounds = s.bounds,
                               .nearest = s.other, .rounded_queries = rounded};
        start(other, count);
        for (std::uint32_t c = 0; c + 1 < groups_.offsets.size(); ++c)
            if (c != block.cls) scan(groups_.offsets[c], groups_.offsets[c + 1], other, s.half);
        for (std::uint64_t t = 0; t < count; ++t) {
            s.same[t].settle(q + t, width, d_);
            s.other[t].settle(q + t, width, d_);
            write(groups_.order[block.begin + t], s.same[t], s.other[t]);
        }
    }

    // Each lane's bound from its candidate; pad lanes take nothing.
    static void start(const FusedBlock& block, std::uint64_t count) {
        for (std::uint64_t t = 0; t < block.width; ++t)
            block.bounds[t] = t < count ? block.nearest[t].bar() : std::numeric_limits<float>::quiet_NaN();
    }

    // The block's own rows to each of its queries, the query itself left out: the kernel
    // copy's leaf scan, which gives row_score's values as the fused kernel does.
    void own_rows(const Block& block, ClassNearest* nearest) const {
        const float* h = half_.empty() ? nullptr : half_.data();
        const std::uint32_t* order = groups_.order.data();
        const auto begin = static_cast<std::uint32_t>(block.begin);
        const auto end = static_cast<std::uint32_t>(block.end);
        for (std::uint32_t p = begin; p < end; ++p) {
            ClassNearest& into = nearest[p - begin];
            const float bar = variant_.row_scan(points_, d_, h, order, begin, p, row(p), into.bar(), into);
            variant_.row_scan(points_, d_, h, order, p + 1, end, row(p), bar, into);
        }
    }

    // The rows at positions begin .. end (one class's) through the kernel, a stretch at a
    // time between interruption checks; half: room for a stretch's half norms where none is
    // kept.
    void scan(std::uint64_t begin, std::uint64_t end, const FusedBlock& block,
              std::vector<float>& half) const {
        const std::uint64_t stretch = std::max<std::uint64_t>(1, CHECK_VALUES / d_);
        const std::uint32_t* order = groups_.order.data();
        const RoundedRowsView rounded = rounded_.view();
        FusedBlock call = block;
        for (std::uint64_t first = begin, length = 0; first < end; first += length) {
            check_interruption(options_.interruption);
            // A stretch lies wholly within the rounded rows, or past them.
            call.rounded_rows = rounded.from(first, (d_ + 3) / 4);
            length = call.rounded_rows.within(std::min(stretch, end - first));
            const float* h = half_.data() + first;
            if (half_.empty()) {
                half = half_squared_norms(std::span<const float>(row(first), length * d_), length, d_);
                h = half.data();
            }
            fused_scan(variant_, row(first), d_, h, order + first, length, call, RowLayout::in_order);
        }
    }

    // The rows to round where the variant prescreens at their width: as many as fit the
    // side budget beside the row list, the half norms and the classes' bits.
    std::uint64_t rounded_rows() const {
        const std::uint64_t kept = checked_add(checked_mul(n_, 8), n_ / 8);
        return RoundedRows::fitting(n_, d_, variant_, options_.side_bytes, kept);
    }

    void write(std::uint32_t i, const ClassNearest& same, const ClassNearest& other) {
        const bool found = same.row != nullptr, across = other.row != nullptr;
        out_.same[i] = found ? same.index : NO_ROW;
        out_.same_key[i] = found ? same.distance : NO_KEY;
        out_.other[i] = across ? other.index : NO_ROW;
        out_.other_key[i] = across ? other.distance : NO_KEY;
        out_.other_first[i] = across && (!found || other.distance < same.distance ||
                                         (other.distance == same.distance && other.index < same.index));
    }

    void done(std::uint64_t rows) {
        const std::uint64_t total = done_.fetch_add(rows, std::memory_order_relaxed) + rows;
        if (std::this_thread::get_id() == owner_) report_progress(options_.interruption, total, n_);
    }

    std::uint64_t n_;
    std::uint64_t d_;
    const SearchOptions& options_;
    LeaveOneOut& out_;
    const KernelVariant& variant_;
    ClassGroups groups_;
    double largest_;  // largest_half_norm of the rows
    bool tree_;       // the trees search, else the scan
    Kept kept_;
    const float* points_ = nullptr;  // the scan's rows, in class order
    std::vector<float> half_;        // the scan's half norms in class order, or empty
    RoundedRows rounded_;            // the scan's rows rounded from position 0, where they fit
    std::thread::id owner_;
    std::atomic<std::uint64_t> done_{0};
};

}  // namespace

LeaveOneOut leave_one_out(SearchRows rows, const SearchOptions& options) {
    if (rows.points.size() != checked_mul(rows.n, rows.d) || rows.classes.size() != rows.n)
        raise_fault("leave-one-out rows of another shape than their count");
    if (rows.d == 0) raise_fault("leave-one-out rows with zero columns");
    if (rows.n >= std::numeric_limits<std::uint32_t>::max())
        raise_fault("leave-one-out rows beyond 32-bit indices");
    LeaveOneOut out{.same = make_large_buffer<std::uint64_t>(rows.n),
                    .same_key = make_large_buffer<double>(rows.n),
                    .other = make_large_buffer<std::uint64_t>(rows.n),
                    .other_key = make_large_buffer<double>(rows.n),
                    .other_first = make_large_buffer<std::uint8_t>(rows.n)};
    LeaveOneOutRun(rows, options, out).run(rows.points);
    return out;
}

LeaveOneOut leave_one_out(const SearchData& data, const SearchOptions& options) {
    if (data.points.size() != checked_mul(data.n, data.d) || data.classes.size() != data.n)
        raise_fault("leave-one-out rows of another shape than their count");
    SearchRows rows{.n = data.n, .d = data.d,
                    .points = std::vector<float>(data.points.begin(), data.points.end()),
                    .classes = std::vector<std::uint32_t>(data.classes.begin(), data.classes.end())};
    return leave_one_out(std::move(rows), options);
}

}  // namespace vantrel
