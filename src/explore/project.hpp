#pragma once
// The entry behind vantrel_explore.project: the engine run from the caller's own start
// points over prepared data, every start's record returned.

#include "python/python.hpp"

namespace vantrel::explore {

// project(progress, data, y, starts, max_iter, tol, parallel, movable), all positional, as
// the package passes them: progress a callable or None, movable None or bytes of 0/1 flags,
// one per column.
PyMethodDef project_method();

}  // namespace vantrel::explore
