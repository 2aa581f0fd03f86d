#include "search/leave_one_out.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "search/fused_scan.hpp"
#include "search/kd_tree.hpp"
#include "search/kernel_variant.hpp"

namespace vantrel {
namespace {

constexpr double NO_KEY = std::numeric_limits<double>::infinity();

// Values a scan goes over between interruption checks.
constexpr std::uint64_t CHECK_VALUES = std::uint64_t{1} << 20;

// The rows grouped by class: class c's rows, in index order, at order[offsets[c] ..
// offsets[c + 1]).
struct ClassGroups {
    std::vector<std::uint32_t> order;    // n row indices
    std::vector<std::uint64_t> offsets;  // classes + 1
};

ClassGroups group_by_class(std::span<const std::uint32_t> classes) {
    std::uint64_t count = 0;
    for (const std::uint32_t c : classes) count = std::max<std::uint64_t>(count, c + std::uint64_t{1});
    ClassGroups groups{.order = make_buffer<std::uint32_t>(classes.size()),
                       .offsets = make_buffer<std::uint64_t>(checked_add(count, 1))};
    for (const std::uint32_t c : classes) ++groups.offsets[c + 1];
    for (std::uint64_t c = 0; c < count; ++c) groups.offsets[c + 1] += groups.offsets[c];
    std::vector<std::uint64_t> next(groups.offsets.begin(), groups.offsets.end() - 1);
    for (std::uint64_t i = 0; i < classes.size(); ++i)
        groups.order[next[classes[i]]++] = static_cast<std::uint32_t>(i);
    return groups;
}

// Consecutive rows of one class that are searched together: grouped positions begin .. end.
struct Block {
    std::uint32_t cls;
    std::uint64_t begin;
    std::uint64_t end;
};

std::vector<Block> blocks_of(const ClassGroups& groups) {
    std::vector<Block> blocks;
    for (std::uint64_t c = 0; c + 1 < groups.offsets.size(); ++c)
        for (std::uint64_t p = groups.offsets[c]; p < groups.offsets[c + 1];
             p += NearestSearch::MAX_QUERIES)
            blocks.push_back(Block{.cls = static_cast<std::uint32_t>(c),
                                   .begin = p,
                                   .end = std::min(groups.offsets[c + 1],
                                                   p + NearestSearch::MAX_QUERIES)});
    return blocks;
}

class LeaveOneOutRun {
public:
    LeaveOneOutRun(const SearchData& data, const SearchOptions& options, LeaveOneOut& out)
        : data_(data), options_(options), out_(out), variant_(resolve_kernel_variant(options.simd)),
          groups_(group_by_class(data.classes)), search_(data, options),
          owner_(std::this_thread::get_id()) {
        // The same path as the search's own, which weighs the rows and columns.
        if (search_.path() != SearchPath::tree) {
            // The fused scan of a class reads kept half norms; the trees work them out.
            if (data_.half_norms.empty()) {
                half_ = half_squared_norms(data.points, data.n, data.d, options.parallel);
                data_.half_norms = half_;
            }
            return;
        }
        // A tree per class over the class's rows, which it puts into its own order within
        // the class's range of positions: the blocks then hold rows near each other.
        std::vector<std::uint32_t> offsets = make_buffer<std::uint32_t>(groups_.offsets.size());
        for (std::size_t c = 0; c < offsets.size(); ++c)
            offsets[c] = static_cast<std::uint32_t>(groups_.offsets[c]);
        // Many rows: larger leaves, whose nodes take less memory, as the search's own trees.
        const std::uint32_t leaf_rows =
            data.n > options.side_bytes ? lean_leaf_rows(data.d) : LEAF_ROWS;
        forest_.emplace(KdForest::copying(data, groups_.order, offsets,
                                          {.kernels = variant_, .parallel = options.parallel,
                                           .interruption = options.interruption, .leaf_rows = leaf_rows}));
    }

    void run() {
        const std::vector<Block> blocks = blocks_of(groups_);
        for_each_range(blocks.size(), options_.parallel, 1,
                       [&](std::uint64_t first, std::uint64_t last) {
                           std::vector<float> lanes;
                           for (std::uint64_t b = first; b < last; ++b) search_block(blocks[b], lanes);
                       });
        report_progress(options_.interruption, data_.n, data_.n);
    }

private:
    // Both neighbours of the block's rows.
    void search_block(const Block& block, std::vector<float>& lanes) {
        const std::uint64_t count = block.end - block.begin;
        const float* queries[NearestSearch::MAX_QUERIES];
        for (std::uint64_t t = 0; t < count; ++t) queries[t] = row(groups_.order[block.begin + t]);
        NearestPair records[NearestSearch::MAX_QUERIES];
        search_.find(queries, count, records);
        ClassNearest nearest[NearestSearch::MAX_QUERIES];
        for (std::uint64_t t = 0; t < count; ++t) nearest[t].margin = records[t].margin;
        if (forest_) {
            check_interruption(options_.interruption);
            for (std::uint64_t t = 0; t < count; ++t) {
                const std::uint64_t p = block.begin + t;
                forest_->search_without(block.cls, queries[t], nearest[t], static_cast<std::uint32_t>(p));
                nearest[t].settle(queries[t], 1, data_.d);
            }
        } else {
            same_class(block, lanes, nearest);
        }
        for (std::uint64_t t = 0; t < count; ++t) {
            const std::uint32_t i = groups_.order[block.begin + t];
            write_other(i, records[t]);
            write_same(i, nearest[t]);
        }
        const std::uint64_t done = done_.fetch_add(count, std::memory_order_relaxed) + count;
        if (std::this_thread::get_id() == owner_) report_progress(options_.interruption, done, data_.n);
    }

    const float* row(std::uint64_t i) const { return data_.points.data() + i * data_.d; }

    // The nearest other row of the block's class for each of its rows, into nearest (whose
    // margins are set).
    void same_class(const Block& block, std::vector<float>& lanes, ClassNearest* nearest) const {
        const std::uint64_t d = data_.d, count = block.end - block.begin;
        const std::uint64_t width = (count + variant_.group - 1) / variant_.group * variant_.group;
        const std::uint64_t spare = CACHE_LINE / sizeof(float) - 1;
        const std::uint64_t needed = checked_add(checked_mul(d, width), spare);
        if (lanes.size() < needed) lanes = make_buffer<float>(needed);
        float* const q = first_on_line(lanes.data());
        alignas(64) float bounds[NearestSearch::MAX_QUERIES];
        for (std::uint64_t t = 0; t < width; ++t) {
            for (std::uint64_t k = 0; k < d; ++k)
                q[k * width + t] = t < count ? row(groups_.order[block.begin + t])[k] : 0.0f;
            bounds[t] = t < count ? nearest[t].bar() : std::numeric_limits<float>::quiet_NaN();
        }
        const FusedBlock fused{q, width, bounds, nearest};
        scan(groups_.offsets[block.cls], block.begin, fused);
        scan(block.end, groups_.offsets[block.cls + 1], fused);
        // The block's own rows, each query skipping itself; row_score is the kernel's value.
        for (std::uint64_t t = 0; t < count; ++t)
            for (std::uint64_t u = 0; u < count; ++u) {
                if (u == t) continue;
                const std::uint32_t j = groups_.order[block.begin + u];
                const float s = row_score(row(groups_.order[block.begin + t]), row(j), d, half(j));
                if (s >= nearest[t].bar()) nearest[t].offer(s, q + t, width, row(j), d, j);
            }
        for (std::uint64_t t = 0; t < count; ++t) nearest[t].settle(q + t, width, d);
    }

    float half(std::uint64_t j) const { return data_.half_norms[j]; }  // the fused scan's

    // The class rows at grouped positions begin .. end through the kernel, a stretch at a time
    // between interruption checks.
    void scan(std::uint64_t begin, std::uint64_t end, const FusedBlock& block) const {
        const std::uint64_t stretch = std::max<std::uint64_t>(1, CHECK_VALUES / data_.d);
        for (std::uint64_t first = begin; first < end; first += stretch) {
            check_interruption(options_.interruption);
            fused_scan(variant_, data_.points.data(), data_.d, data_.half_norms.data(),
                       groups_.order.data() + first, std::min(stretch, end - first), block);
        }
    }

    void write_other(std::uint32_t i, const NearestPair& record) {
        // Rows equal across classes are refused before a search; were one to come here, the
        // row of another class that ranks first would still be the answer.
        const bool best_other = record.best_row != nullptr && record.best_class != data_.classes[i];
        const float* at = best_other ? record.best_row : record.second_row;
        if (at == nullptr) {
            out_.other[i] = NO_ROW;
            out_.other_key[i] = NO_KEY;
            return;
        }
        const bool known = best_other ? record.best_known : record.second_known;
        out_.other[i] = best_other ? record.best_index : record.second_index;
        out_.other_key[i] = known ? (best_other ? record.best_distance : record.second_distance)
                                  : exact_distance(row(i), 1, at, data_.d);
    }

    void write_same(std::uint32_t i, const ClassNearest& nearest) {
        const bool found = nearest.row != nullptr;
        out_.same[i] = found ? nearest.index : NO_ROW;
        out_.same_key[i] = found ? nearest.distance : NO_KEY;
        out_.other_first[i] =
            out_.other[i] != NO_ROW &&
            (!found || out_.other_key[i] < out_.same_key[i] ||
             (out_.other_key[i] == out_.same_key[i] && out_.other[i] < out_.same[i]));
    }

    SearchData data_;           // the rows, with half norms wherever the class scans need them
    std::vector<float> half_;   // the half norms worked out here, or empty
    const SearchOptions& options_;
    LeaveOneOut& out_;
    const KernelVariant& variant_;
    ClassGroups groups_;
    NearestSearch search_;
    std::optional<KdForest> forest_;  // at low d, unless the fused path is asked for
    std::thread::id owner_;
    std::atomic<std::uint64_t> done_{0};
};

}  // namespace

LeaveOneOut leave_one_out(const SearchData& data, const SearchOptions& options) {
    if (data.points.size() != checked_mul(data.n, data.d) || data.classes.size() != data.n)
        raise_fault("leave-one-out rows of another shape than their count");
    if (data.n > std::numeric_limits<std::uint32_t>::max())
        raise_fault("leave-one-out rows beyond 32-bit indices");
    LeaveOneOut out{.same = make_buffer<std::uint64_t>(data.n),
                    .same_key = make_buffer<double>(data.n),
                    .other = make_buffer<std::uint64_t>(data.n),
                    .other_key = make_buffer<double>(data.n),
                    .other_first = make_buffer<std::uint8_t>(data.n)};
    LeaveOneOutRun(data, options, out).run();
    return out;
}

}  // namespace vantrel
