#pragma once
// A search answered a whole iteration at a time by rows held elsewhere (other processes, other
// machines): one round trip per iteration instead of one call per block of points.

#include <cstdint>

#include "search/search.hpp"

namespace vantrel {

class RoundSearch {
public:
    virtual ~RoundSearch() = default;

    // Rows searched in all (row indices run below it) and their width.
    virtual std::uint64_t rows() const = 0;
    virtual std::uint64_t columns() const = 0;

    // records[t] = the result for the columns() values at points + active[t] * columns(),
    // t < count, exactly as NearestSearch::find gives it over the same rows: best_index,
    // second_index and best_class set, and best_row / second_row pointing at the two rows'
    // values (second_row null where no row of another class exists), valid until the next
    // call. Called from the engine's calling thread only.
    virtual void find_round(const float* points, const std::uint64_t* active, std::uint64_t count,
                            NearestPair* records) = 0;
};

}  // namespace vantrel
