#include "search/pair_keeper.hpp"

#include <algorithm>

#include "search/kernel_variant.hpp"
#include "search/row_store.hpp"

namespace vantrel {

namespace {

// The warm start of a query (ranking margin `margin`) over the store's rows.
WarmStart warm_start(const RowStore& store, const KernelVariant& kernels, const float* query,
                     const SearchHint* hint, double margin) {
    WarmStart w;
    if (hint == nullptr) return w;
    const HintRow hinted[2] = {hint->first, hint->second};
    for (int k = 0; k < 2; ++k) {
        const HintRow& h = hinted[k];
        if (h.row == nullptr || h.index >= store.data().n) continue;
        // The score every path gives this row; a NaN score is never taken.
        const float s = kernels.score(query, h.row, store.d(), store.hinted_half_norm(h));
        if (s != s) continue;
        w.rows[k] = h;
        w.scores[k] = s;
    }
    // With rows of two classes, the pair's second row is no farther than the farther of them:
    // whichever class holds the nearest row, the other's row is a candidate for the second.
    // A row scoring more than the margin below both is farther than both by the exact key,
    // so the floor keeps every row that ties with them.
    if (w.rows[0].row != nullptr && w.rows[1].row != nullptr && w.rows[0].cls != w.rows[1].cls)
        w.floor = candidate_floor(std::min(w.scores[0], w.scores[1]), margin);
    return w;
}

}  // namespace

PairKeeper::PairKeeper(const RowStore& store, const KernelVariant& kernels, const float* query,
                       NearestPair& record, const SearchHint* hint)
    : query_(query), record_(&record), d_(store.d()) {
    record = NearestPair{.margin = ranking_margin(query, d_, store.largest_half_norm())};
    warm_ = warm_start(store, kernels, query, hint, record.margin);
}

ClassNearest PairKeeper::start(std::uint32_t c) const {
    ClassNearest nearest = record_->class_start();
    nearest.floor = std::max(nearest.floor, warm_.floor);
    for (int k = 0; k < 2; ++k) {
        const HintRow& h = warm_.rows[k];
        if (h.row == nullptr || h.cls != c || !(warm_.scores[k] >= nearest.bar())) continue;
        nearest.offer(warm_.scores[k], query_, 1, h.row, d_, h.index);
    }
    return nearest;
}

}  // namespace vantrel
