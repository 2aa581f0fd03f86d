#include "search/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "search/fused_scan.hpp"
#include "search/kd_tree.hpp"

namespace vantrel {

std::vector<float> half_squared_norms(std::span<const float> data, std::uint64_t n,
                                      std::uint64_t d) {
    check_length(data.size(), checked_mul(n, d), "data for the row norms");
    std::vector<float> half = make_buffer<float>(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const float* row = data.data() + j * d;
        float sum = 0.0f;
        for (std::uint64_t k = 0; k < d; ++k) sum = sum + row[k] * row[k];
        half[j] = sum * 0.5f;
    }
    return half;
}

namespace {

// Rows grouped by class: class c's rows are order[offsets[c] .. offsets[c + 1]), in
// increasing index order until a tree reorders them.
struct ClassRows {
    std::vector<std::uint32_t> order;    // n row indices
    std::vector<std::uint32_t> offsets;  // classes + 1
};

ClassRows group_by_class(const SearchData& data) {
    check_length(data.points.size(), checked_mul(data.n, data.d), "search rows");
    check_length(data.classes.size(), data.n, "search classes");
    check_length(data.half_norms.size(), data.n, "search half norms");
    if (data.d == 0) raise_fault("search with zero columns");
    const std::uint64_t n = data.n;
    if (n > std::numeric_limits<std::uint32_t>::max() - 1) raise_fault("too many rows for the search");
    std::uint32_t classes = 0;
    for (const std::uint32_t c : data.classes) {
        if (c >= n) raise_fault("class index beyond the row count");
        classes = std::max(classes, c + 1);
    }
    ClassRows grouped{make_buffer<std::uint32_t>(n), make_buffer<std::uint32_t>(classes + std::uint64_t{1})};
    for (const std::uint32_t c : data.classes) ++grouped.offsets[c + 1];
    for (std::uint32_t c = 0; c < classes; ++c) grouped.offsets[c + 1] += grouped.offsets[c];
    std::vector<std::uint32_t> next(grouped.offsets.begin(), grouped.offsets.end() - 1);
    for (std::uint64_t j = 0; j < n; ++j)
        grouped.order[next[data.classes[j]]++] = static_cast<std::uint32_t>(j);
    return grouped;
}

bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Average rows per class below which one tree per class costs more than it prunes.
constexpr std::uint64_t TREE_MIN_CLASS_ROWS = 32;

// Rows from which the trees, their building included, beat the fused scan, by column count:
// measured with three overlapping Gaussian classes and 256 or 4096 points; a tree prunes
// less the more columns it has (7: between the figures for 6 and 8). With warm starts a
// tree search at 8 columns and 10^6 rows takes about half a fused one: the build is
// repaid by 256 points and twice over by 4096; at 10^5 rows the fused scan stays ahead.
std::uint64_t tree_min_rows(std::uint64_t d) {
    constexpr std::uint64_t from[TREE_MAX_D + 1] = {0, 2048, 2048, 2048, 50000,
                                                    200000, 500000, 1000000, 1000000};
    return from[d];
}

SearchPath choose_path(const SearchData& data, const SearchOptions& options,
                       std::uint64_t classes) {
    // A row with a NaN or an infinity has a NaN or infinite half norm, so finite half norms
    // mean finite rows.
    const auto tree_fits = [&] {
        return data.d >= 1 && data.d <= TREE_MAX_D && all_finite(data.half_norms);
    };
    switch (options.path) {
        case SearchPath::tree:
            return tree_fits() ? SearchPath::tree : SearchPath::fused;
        case SearchPath::fused:
            return SearchPath::fused;
        case SearchPath::automatic:
            break;
    }
    if (data.d >= 1 && data.d <= TREE_MAX_D && data.n >= tree_min_rows(data.d) &&
        data.n >= classes * TREE_MIN_CLASS_ROWS && tree_fits())
        return SearchPath::tree;
    return SearchPath::fused;
}

// A query's start from its hints: each hinted row as its class's first candidate, and a
// floor that the pair's second score is sure to reach.
struct WarmStart {
    std::uint32_t cls[2] = {NO_CLASS, NO_CLASS};
    ClassNearest seed[2];
    float floor = -std::numeric_limits<float>::infinity();

    ClassNearest start(std::uint32_t c) const {
        return c == cls[0] ? seed[0] : c == cls[1] ? seed[1] : ClassNearest{};
    }
};

WarmStart warm_start(const SearchData& data, const float* query, const SearchHint& hint) {
    WarmStart w;
    int used = 0;
    for (const std::uint64_t j : {hint.first, hint.second}) {
        if (j >= data.n) continue;
        const std::uint32_t c = data.classes[j];
        const int slot = used == 1 && w.cls[0] == c ? 0 : used++;
        w.cls[slot] = c;
        // The score every path gives this row; a NaN score is not taken.
        w.seed[slot].offer(row_score(query, data.points.data() + j * data.d, data.d,
                                     data.half_norms[j]),
                           static_cast<std::uint32_t>(j));
    }
    // With a row of each of two classes, the second score is at least the lower of theirs:
    // whichever class holds the nearest row, a row of the other scores that much.
    if (used == 2) w.floor = std::min(w.seed[0].score, w.seed[1].score);
    return w;
}

// One thread's working space for a find() call on the fused path.
struct FusedScratch {
    std::vector<float> queries;  // d x MAX_QUERIES, transposed
    float bounds[NearestSearch::MAX_QUERIES];
    ClassNearest nearest[NearestSearch::MAX_QUERIES];
    WarmStart warm[NearestSearch::MAX_QUERIES];
};

}  // namespace

class SearchEngine {
public:
    SearchEngine(const SearchData& data, const SearchOptions& options)
        : data_(data),
          grouped_(group_by_class(data)),
          simd_(resolve_simd(options.simd)),
          scratch_([values = checked_mul(data.d, NearestSearch::MAX_QUERIES)] {
              FusedScratch s;
              s.queries = make_buffer<float>(values);
              return s;
          }) {
        path_ = choose_path(data, options, grouped_.offsets.size() - 1);
        if (path_ == SearchPath::tree)
            forest_.emplace(data, grouped_.order, grouped_.offsets, simd_ != SimdCopy::baseline,
                            options.parallel);
    }

    SearchPath path() const { return path_; }
    const SearchData& data() const { return data_; }

    void find(const float* const* queries, std::uint64_t count, NearestPair* records,
              const SearchHint* hints) const {
        if (count > NearestSearch::MAX_QUERIES) raise_fault("search block too large");
        std::fill_n(records, count, NearestPair{});
        if (path_ == SearchPath::tree)
            find_tree(queries, count, records, hints);
        else
            find_fused(queries, count, records, hints);
    }

private:
    std::uint32_t classes() const { return static_cast<std::uint32_t>(grouped_.offsets.size() - 1); }

    void find_tree(const float* const* queries, std::uint64_t count, NearestPair* records,
                   const SearchHint* hints) const {
        for (std::uint64_t t = 0; t < count; ++t) {
            const WarmStart warm = hints ? warm_start(data_, queries[t], hints[t]) : WarmStart{};
            for (std::uint32_t c = 0; c < classes(); ++c) {
                ClassNearest nearest = warm.start(c);
                forest_->search(c, queries[t], std::max(records[t].second_score, warm.floor),
                                nearest);
                records[t].merge(c, nearest);
            }
        }
    }

    void find_fused(const float* const* queries, std::uint64_t count, NearestPair* records,
                    const SearchHint* hints) const {
        const std::uint64_t d = data_.d;
        FusedScratch& s = scratch_.local();
        for (std::uint64_t t = 0; t < count; ++t)
            s.warm[t] = hints ? warm_start(data_, queries[t], hints[t]) : WarmStart{};
        const std::uint64_t group = fused_group(simd_);
        const std::uint64_t width = (count + group - 1) / group * group;
        for (std::uint64_t k = 0; k < d; ++k) {
            float* lane = s.queries.data() + k * width;
            for (std::uint64_t t = 0; t < count; ++t) lane[t] = queries[t][k];
            std::fill(lane + count, lane + width, 0.0f);
        }
        const FusedBlock block{s.queries.data(), width, s.bounds, s.nearest};
        for (std::uint32_t c = 0; c < classes(); ++c) {
            const std::uint32_t begin = grouped_.offsets[c];
            const std::uint32_t end = grouped_.offsets[c + 1];
            if (begin == end) continue;
            for (std::uint64_t t = 0; t < width; ++t) {
                // Rows below the second score cannot change the pair, nor rows below the
                // class's first candidate; pad lanes take nothing.
                s.nearest[t] = t < count ? s.warm[t].start(c) : ClassNearest{};
                s.bounds[t] = t < count ? std::max({records[t].second_score, s.warm[t].floor,
                                                    s.nearest[t].score})
                                        : std::numeric_limits<float>::quiet_NaN();
            }
            fused_scan(simd_, data_.points.data(), d, data_.half_norms.data(),
                       grouped_.order.data() + begin, end - begin, block);
            for (std::uint64_t t = 0; t < count; ++t) records[t].merge(c, s.nearest[t]);
        }
    }

    SearchData data_;
    ClassRows grouped_;
    SimdCopy simd_;
    // Each find() call on the fused path uses its thread's scratch, made on first use.
    mutable PerThread<FusedScratch> scratch_;
    SearchPath path_ = SearchPath::fused;
    std::optional<KdForest> forest_;
};

NearestSearch::NearestSearch(const SearchData& data, const SearchOptions& options)
    : engine_(std::make_unique<SearchEngine>(data, options)) {}

NearestSearch::~NearestSearch() = default;

SearchPath NearestSearch::path() const { return engine_->path(); }

const SearchData& NearestSearch::data() const { return engine_->data(); }

void NearestSearch::find(const float* const* queries, std::uint64_t count,
                         NearestPair* records, const SearchHint* hints) const {
    engine_->find(queries, count, records, hints);
}

}  // namespace vantrel
