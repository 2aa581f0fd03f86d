#pragma once
// What a search keeps for one query, the same on every strategy: its record (the nearest row
// and the nearest row of another class so far, its ranking margin) and its warm start from
// its hint. A strategy asks the keeper for each class's first candidate (start), offers that
// candidate the class's rows that reach its bar (ClassNearest: the exact re-rank within the
// margin, ties to the lower index), and hands it back (keep), one class at a time in any
// order of classes; a class searched in cuts hands back all its cuts' candidates at once
// (keep_cuts), which reduce as one candidate over all the class's rows would.

#include <cstdint>
#include <limits>

#include "search/search.hpp"

namespace vantrel {

class RowStore;
struct KernelVariant;

// A query's warm start from its hints: the hinted rows and their scores, offered to their
// classes before any other row, and a floor for every class's rows.
struct WarmStart {
    HintRow rows[2];                 // a hinted row, or none
    float scores[2] = {0.0f, 0.0f};  // their row_score
    float floor = -std::numeric_limits<float>::infinity();
};

class PairKeeper {
public:
    PairKeeper() = default;
    // Starts record afresh for the d values at query over the store's rows, the hinted rows
    // scored by the kernel variant; hint: or null.
    PairKeeper(const RowStore& store, const KernelVariant& kernels, const float* query,
               NearestPair& record, const SearchHint* hint);

    const float* query() const { return query_; }

    // Class c's first candidate: the record's floor as it is now, raised to the warm start's,
    // and the hinted rows of class c offered before any other, as the rows they are.
    ClassNearest start(std::uint32_t c) const;

    // Adds class c's nearest row (each class once); values: the query's values, value k at
    // values[k * stride] (the query itself, or its lane of a transposed block).
    void keep(std::uint32_t c, ClassNearest& nearest, const float* values, std::uint64_t stride) {
        record_->merge(c, nearest, values, stride, d_);
    }
    void keep(std::uint32_t c, ClassNearest& nearest) { keep(c, nearest, query_, 1); }

    // Adds class c's nearest row from the candidates of its `count` cuts, cut p's at
    // cuts[p * step], each started from start(c) as the record was before any of them: they
    // reduce into cuts[0] by the exact key (ties to the lower index), whatever the cut.
    void keep_cuts(std::uint32_t c, ClassNearest* cuts, std::uint64_t count, std::uint64_t step,
                   const float* values, std::uint64_t stride) {
        for (std::uint64_t p = 1; p < count; ++p)
            cuts[0].absorb(cuts[p * step], values, stride, d_);
        keep(c, cuts[0], values, stride);
    }

private:
    const float* query_ = nullptr;
    NearestPair* record_ = nullptr;
    std::uint64_t d_ = 0;
    WarmStart warm_;
};

}  // namespace vantrel
