#pragma once
// Points in the order of a space-filling curve. A tree search's cost is its walk down the
// tree; points next to each other in this order walk nearly the same nodes and leaves, which
// a thread then finds in its cache. The order changes no result: every point is searched
// and moved on its own.

#include <cstdint>
#include <vector>

namespace vantrel {

// The indices 0 .. m - 1 of the m points (m x d, row-major) ordered by their place on a
// Z-order (Morton) curve through the points' bounding box: the box's columns cut into
// 2^bits steps each (bits = min(16, 63 / d)), a point's key its steps' bits interleaved
// from the highest, ties to the lower index. A value that is not finite counts as the box's
// lowest step. Depends only on the points, never on threads.
std::vector<std::uint64_t> space_order(const float* points, std::uint64_t m, std::uint64_t d);

}  // namespace vantrel
