#pragma once
// Answers of a search over a part of the rows, made to be merged with other parts' answers.
// The search ranks rows by (exact key, index): the exact squared distance to the query,
// lower index first among equal keys (see search.hpp). A part answers with its nearest row
// and its nearest row of another class than that row's, each with its exact key and its
// index among all rows.
//
// Merging two answers gives the answer of the two parts' rows together, exactly:
// - best: the whole's nearest row is the nearer of the two bests, since each is the nearest
//   of its part and the order is total.
// - second: the whole's nearest row of another class than best's class, c. In a part whose
//   best has a class other than c, that best is the part's nearest row of a class other than
//   c; in a part whose best has class c, the part's second is, by definition. Either way the
//   part's candidate is among its best and its second, and the nearest of those of a class
//   other than c is the whole's second.
// The merge therefore gives the same answer in any grouping and any order of the parts, and
// equals the search over all rows at once.

#include <cstdint>
#include <limits>

#include "search/search.hpp"

namespace vantrel {

// Laid out without padding, so that equal answers are equal bytes where they are sent.
struct PairAnswer {
    double best_distance = std::numeric_limits<double>::infinity();
    double second_distance = std::numeric_limits<double>::infinity();
    std::uint64_t best_index = NO_ROW;    // NO_ROW: no row at all
    std::uint64_t second_index = NO_ROW;  // NO_ROW: no row of another class
    std::uint32_t best_class = NO_CLASS;
    std::uint32_t second_class = NO_CLASS;
};
static_assert(sizeof(PairAnswer) == 40, "answers are sent as bytes, with no padding");

// Where a part's rows sit among all rows: its first row's index, and the class among all
// rows of each of the part's own classes (the search numbers a part's classes from 0; null:
// the same numbers).
struct PartPlace {
    std::uint64_t offset = 0;
    const std::uint32_t* classes = nullptr;
};

// The answers of `search` to m queries (m x d values, row-major; d = the search's width), in
// the rows and classes of all rows. parallel: on the thread pool (the same answers).
void answer_queries(const NearestSearch& search, const float* queries, std::uint64_t m,
                    PartPlace place, PairAnswer* answers, bool parallel);

// The answer of two parts' rows together (see above).
PairAnswer merge_answers(const PairAnswer& a, const PairAnswer& b);

}  // namespace vantrel
