#pragma once
// The entry behind vantrel_explore.neighbours and complexity: every row's leave-one-out
// nearest row of its own class and of another class, over prepared data.

#include "python/python.hpp"

namespace vantrel::explore {

// neighbours(progress, data, y, parallel), all positional, as the package passes them:
// progress a callable or None. Returns (same, other, same_distance, other_distance,
// other_first): int64 row indices (-1 for none), float64 distances in the data's units (NaN
// for none), and bool flags, true where the row's nearest other row of all is of another
// class.
PyMethodDef neighbours_method();

}  // namespace vantrel::explore
