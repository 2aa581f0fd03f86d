#pragma once
// Leave-one-out neighbours of every row of a labelled table: the nearest other row of its own
// class and the nearest row of another class, ranked as the search ranks rows (the exact key,
// ties to the lower index), a row never its own neighbour.
//
// The other-class neighbour is a query of the search itself: the row's own values find the
// row (or an equal row of its class) first, and the nearest row of another class second. The
// same-class neighbour, where the search takes its trees, is a search of the class's k-d tree
// that leaves the row out; else the row's class is scanned with the fused kernel in blocks of
// consecutive rows of the class: the kernel takes every row of the class outside the block,
// and the block's own rows are offered one by one with row_score's value, each query skipping
// itself.

#include <cstdint>
#include <vector>

#include "search/search.hpp"

namespace vantrel {

// Each buffer holds one value per row, in row order. An index is the row's among all rows;
// a key is the exact squared distance (exact_distance) in the rows' own units.
struct LeaveOneOut {
    std::vector<std::uint64_t> same;        // NO_ROW where the class has this row alone
    std::vector<double> same_key;           // +inf where same is NO_ROW
    std::vector<std::uint64_t> other;       // NO_ROW where every row has this row's class
    std::vector<double> other_key;          // +inf where other is NO_ROW
    // The row's nearest other row of all is of another class: other ranks before same
    // (lower key, or an equal key and a lower index), or same is NO_ROW.
    std::vector<std::uint8_t> other_first;
};

// The neighbours of the n rows of data (points row-major, classes per row; half norms given
// or worked out). options: the search's own (path, kernel variant, parallel, interruption; the
// path is that of both searches);
// progress is reported as rows done of n on the calling thread. The result does not depend
// on the path, the variant or the threads.
LeaveOneOut leave_one_out(const SearchData& data, const SearchOptions& options);

}  // namespace vantrel
