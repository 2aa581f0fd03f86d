#pragma once
// The entry behind vantrel_explore.boundary: ridgewalk's call, every stage the same, with the
// whole record of each point returned.

#include "python/python.hpp"

namespace vantrel::explore {

// boundary(progress, data, y, n_points, max_iter, tol, sparse, parallel, seed, *,
// batch_size, max_batches): progress a callable or None, the rest ridgewalk's arguments,
// bound and converted as ridgewalk binds them. Lives for the process.
PyMethodDef* boundary_definition() noexcept;

}  // namespace vantrel::explore
