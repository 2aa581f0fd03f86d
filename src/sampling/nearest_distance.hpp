#pragma once
// How far points lie from the rows: the distance from each point to its nearest row, by the
// search's own ranking, so that it is the distance to the row that search names nearest.

#include <cstdint>
#include <span>
#include <vector>

#include "core/interruption.hpp"
#include "search/search.hpp"

namespace vantrel {

// k = points.size() / d distances (the search's d), in the rows' units: the square root of
// the exact key of each point's nearest row. parallel: blocks of points on the pool (the same
// values). The interruption is checked before every block.
std::vector<double> nearest_distances(const NearestSearch& search, std::span<const float> points,
                                      bool parallel, const Interruption* interruption = nullptr);

}  // namespace vantrel
