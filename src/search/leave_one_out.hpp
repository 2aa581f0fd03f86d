#pragma once
// Leave-one-out neighbours of every row of a labelled table: the nearest other row of its own
// class and the nearest row of another class, ranked as the search ranks rows (the exact key,
// ties to the lower index), a row never its own neighbour.
//
// Both neighbours come from one pass over one store of the rows, put into class order where
// they lie. Where the trees search (low d, rows enough), one k-d tree per class: a row's own class's tree
// leaving the row out, then every other class's tree. Else blocks of consecutive rows of a
// class go through the fused kernel once against every class: the other classes' rows for
// the nearest other row, their own class's rows outside the block for the nearest same-class
// row, and the block's own rows offered one by one through the kernel copy's leaf scan, each
// query skipping itself. Every score pair is made once, so the scan makes n^2 scores.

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

// The neighbours of the n rows, which the search takes over: it frees the classes once the
// rows are grouped and puts the points into class order where they are, so that beside the
// rows and the result it keeps no more than options.side_bytes (the row list, the half norms
// where they fit, the trees' nodes). options: the path (trees at low d, else the fused
// scan), the kernel variant, parallel, the interruption and the layout (compact: no half
// norms kept, lean leaves), as the search's own; progress is reported as rows done of n on
// the calling thread. The result does not depend on the path, the layout, the variant or
// the threads.
LeaveOneOut leave_one_out(SearchRows rows, const SearchOptions& options);

// The same over rows it copies first (half norms given or not).
LeaveOneOut leave_one_out(const SearchData& data, const SearchOptions& options);

}  // namespace vantrel
