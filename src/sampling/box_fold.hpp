#pragma once
// The box of rows held in parts: the boxes of consecutive runs of rows folded in row order.

#include "sampling/bounding_box.hpp"

namespace vantrel {

// Folds the box of rows that come after those of `into` (d values each): the rule of
// bounding_box, so that of equal values (+0.0 and -0.0) the first row's stays.
void fold_box(BoundingBox& into, const BoundingBox& later);

}  // namespace vantrel
