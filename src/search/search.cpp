#include "search/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/large_buffer.hpp"
#include "core/thread_pool.hpp"
#include "search/kernel_variant.hpp"
#include "search/pair_keeper.hpp"
#include "search/row_store.hpp"
#include "search/search_strategy.hpp"

namespace vantrel {

namespace {

// Rows [begin, end) into half. Eight rows at a time: their sums are independent chains, so
// the additions overlap instead of each waiting on the one before; each row is still added
// from column 0 up, as row_score's half norm must be.
void half_norms_of(const float* data, std::uint64_t d, std::uint64_t begin, std::uint64_t end,
                   float* half) {
    constexpr std::uint64_t G = 8;
    std::uint64_t j = begin;
    for (; j + G <= end; j += G) {
        const float* rows = data + j * d;
        float sum[G] = {};
        for (std::uint64_t k = 0; k < d; ++k)
#pragma GCC unroll 8
            for (std::uint64_t r = 0; r < G; ++r) {
                const float x = rows[r * d + k];
                sum[r] = sum[r] + x * x;
            }
        for (std::uint64_t r = 0; r < G; ++r) half[j + r] = sum[r] * 0.5f;
    }
    for (; j < end; ++j) half[j] = half_squared_norm(data + j * d, d);
}

// The bound of largest_half_norm from the largest half norm, or +inf when one is not finite.
double half_norm_bound(float largest, bool finite, std::uint64_t d) {
    if (!finite) return std::numeric_limits<double>::infinity();
    return static_cast<double>(largest) * (1.0 + static_cast<double>(2 * d + 2) * 0x1p-24) +
           0x1p-100;
}

}  // namespace

std::vector<float> half_squared_norms(std::span<const float> data, std::uint64_t n,
                                      std::uint64_t d, bool parallel) {
    check_length(data.size(), checked_mul(n, d), "data for the row norms");
    std::vector<float> half = make_buffer<float>(n);
    // About 64 Ki values per task.
    const std::uint64_t grain = std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / std::max<std::uint64_t>(d, 1));
    for_each_range(n, parallel && n > grain, grain, [&](std::uint64_t begin, std::uint64_t end) {
        half_norms_of(data.data(), d, begin, end, half.data());
    });
    return half;
}

// A half norm lies within 2 d u of 0.5 |x|^2 (or 2^-100 where it underflows).
double largest_half_norm(std::span<const float> half_norms, std::uint64_t d) {
    float largest = 0.0f;
    for (const float h : half_norms) {
        if (!std::isfinite(h)) return half_norm_bound(0.0f, false, d);
        largest = h > largest ? h : largest;
    }
    return half_norm_bound(largest, true, d);
}

double largest_half_norm(std::span<const float> points, std::uint64_t n, std::uint64_t d,
                         bool parallel) {
    check_length(points.size(), checked_mul(n, d), "data for the row norms");
    // Fixed chunks of about 64 Ki values, each with its own largest value, so that the
    // answer does not depend on how the pool splits them.
    const std::uint64_t rows = std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / std::max<std::uint64_t>(d, 1));
    const std::uint64_t chunks = (n + rows - 1) / rows;
    std::vector<float> largest = make_buffer<float>(chunks);
    for_each_range(chunks, parallel && chunks > 1, 1, [&](std::uint64_t first, std::uint64_t last) {
        std::vector<float> half = make_buffer<float>(rows);
        for (std::uint64_t c = first; c < last; ++c) {
            const std::uint64_t begin = c * rows, end = std::min(n, begin + rows);
            half_norms_of(points.data() + begin * d, d, 0, end - begin, half.data());
            float top = 0.0f;
            // A NaN stays: it makes the bound infinite below.
            for (std::uint64_t j = 0; j < end - begin; ++j) top = half[j] > top || half[j] != half[j] ? half[j] : top;
            largest[c] = top;
        }
    });
    return largest_half_norm(largest, d);
}

// Rows r and j with exact keys e_r >= e_j (j ranks first) and scores s_r, s_j: each score lies
// within F = rounding_margin of q . x - 0.5 |x|^2 = (|q|^2 - D) / 2, D the true squared
// distance, and each key within E/2 of D/2 in score units, E = (d + 2) 2^-53 max D. With
// |x| <= R = sqrt(2 H) (H = largest half norm): A <= |q| R, B <= H, D <= |q|^2 + 2 |q| R + 2 H.
// So s_j >= s_r - 2F - E: a row scoring below the best score so far minus 2F + E is never first
// by the key. With A + B at 2^126 or more a partial sum may overflow and no bound holds: +inf,
// which rules nothing out (so does a NaN query).
double ranking_margin(const float* query, std::uint64_t d, double largest) {
    double q2 = 0.0;
    for (std::uint64_t k = 0; k < d; ++k) q2 += static_cast<double>(query[k]) * query[k];
    // Square roots rounded up by far more than their rounding.
    const double a = std::sqrt(q2) * std::sqrt(2.0 * largest) * (1.0 + 0x1p-40);
    const double b = largest;
    if (!(a + b < 0x1p126) || !(q2 < 0x1p1000)) return std::numeric_limits<double>::infinity();
    return 2.0 * rounding_margin(d, a + b) +
           static_cast<double>(d + 4) * 0x1p-53 * (q2 + 2.0 * a + 2.0 * b);
}

float ClassNearest::bar() const {
    const float own = row == nullptr ? -std::numeric_limits<float>::infinity()
                                     : candidate_floor(score, margin);
    return own > floor ? own : floor;
}

float ClassNearest::offer(float s, const float* query, std::uint64_t stride, const float* x,
                          std::uint64_t d, std::uint32_t j) {
    if (s != s) return bar();
    const double lead = static_cast<double>(s) - static_cast<double>(score);
    if (row != nullptr && !(lead > margin)) {
        if (-lead > margin) return bar();
        settle(query, stride, d);
        const double e = exact_distance(query, stride, x, d);
        if (!(e < distance || (e == distance && j < index))) return bar();
        take(s, x, j, e, true);
        return bar();
    }
    take(s, x, j, 0.0, false);
    return bar();
}

bool NearestPair::ranks_before(ClassNearest& nearest, float s, double& e, bool& known,
                               std::uint64_t j, const float* row, const float* query,
                               std::uint64_t stride, std::uint64_t d) const {
    if (row == nullptr) return true;
    const double lead = static_cast<double>(nearest.score) - static_cast<double>(s);
    if (lead > margin) return true;
    if (-lead > margin) return false;
    nearest.settle(query, stride, d);
    if (!known) {
        e = exact_distance(query, stride, row, d);
        known = true;
    }
    return nearest.distance < e || (nearest.distance == e && nearest.index < j);
}

void NearestPair::merge(std::uint32_t cls, ClassNearest& nearest, const float* query,
                        std::uint64_t stride, std::uint64_t d) {
    if (nearest.row == nullptr) return;
    // With a finite margin the query and the rows are finite, and so is every key; where
    // scores may overflow (an infinite margin) a key may not be, and such a row adds nothing.
    if (!(margin < std::numeric_limits<double>::infinity())) {
        nearest.settle(query, stride, d);
        if (!(nearest.distance < std::numeric_limits<double>::infinity())) return;
    }
    if (ranks_before(nearest, best_score, best_distance, best_known, best_index, best_row, query,
                     stride, d)) {
        second_index = best_index;
        second_score = best_score;
        second_distance = best_distance;
        second_known = best_known;
        second_row = best_row;
        second_class = best_class;
        best_index = nearest.index;
        best_score = nearest.score;
        best_distance = nearest.distance;
        best_known = nearest.known;
        best_row = nearest.row;
        best_class = cls;
    } else if (ranks_before(nearest, second_score, second_distance, second_known, second_index,
                            second_row, query, stride, d)) {
        second_index = nearest.index;
        second_score = nearest.score;
        second_distance = nearest.distance;
        second_known = nearest.known;
        second_row = nearest.row;
        second_class = cls;
    }
}

// A search: its row store, and the strategy that goes over it, which a query's keeper serves.
class SearchEngine {
public:
    SearchEngine(const SearchData& data, const SearchOptions& options)
        : store_(RowStore::borrowing(data, options)),
          kernels_(resolve_kernel_variant(options.simd)),
          strategy_(make_strategy(store_, options, kernels_)) {}

    SearchEngine(SearchRows rows, const SearchOptions& options)
        : store_(RowStore::owning(std::move(rows), options)),
          kernels_(resolve_kernel_variant(options.simd)),
          strategy_(make_strategy(store_, options, kernels_)) {}

    SearchPath path() const { return strategy_->path(); }
    const SearchData& data() const { return store_.data(); }
    std::uint64_t spread_tasks() const { return strategy_->spread_tasks(); }

    // The block's records started afresh, then searched by the strategy's `run`.
    using Run = void (SearchStrategy::*)(std::span<PairKeeper>) const;
    void find(const float* const* queries, std::uint64_t count, NearestPair* records,
              const SearchHint* hints, Run run) const {
        if (count > NearestSearch::MAX_QUERIES) raise_fault("search block too large");
        PairKeeper keepers[NearestSearch::MAX_QUERIES];
        for (std::uint64_t t = 0; t < count; ++t)
            keepers[t] =
                PairKeeper(store_, kernels_, queries[t], records[t], hints ? hints + t : nullptr);
        (strategy_.get()->*run)(std::span<PairKeeper>(keepers, count));
    }

private:
    RowStore store_;
    const KernelVariant& kernels_;
    std::unique_ptr<SearchStrategy> strategy_;
};

NearestSearch::NearestSearch(const SearchData& data, const SearchOptions& options)
    : engine_(std::make_unique<SearchEngine>(data, options)) {}

NearestSearch::NearestSearch(SearchRows rows, const SearchOptions& options)
    : engine_(std::make_unique<SearchEngine>(std::move(rows), options)) {}

NearestSearch::~NearestSearch() = default;

SearchPath NearestSearch::path() const { return engine_->path(); }

const SearchData& NearestSearch::data() const { return engine_->data(); }

void NearestSearch::find(const float* const* queries, std::uint64_t count,
                         NearestPair* records, const SearchHint* hints) const {
    engine_->find(queries, count, records, hints, &SearchStrategy::find);
}

std::uint64_t NearestSearch::spread_tasks() const { return engine_->spread_tasks(); }

void NearestSearch::find_spread(const float* const* queries, std::uint64_t count,
                                NearestPair* records, const SearchHint* hints) const {
    engine_->find(queries, count, records, hints, &SearchStrategy::find_spread);
}

}  // namespace vantrel
