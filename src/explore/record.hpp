#pragma once
// What a call of the package returns to its Python side: the columns of a Boundary record as
// NumPy arrays, made from the pipeline's outcome without a Python object per value.

#include <cstdint>
#include <vector>

#include "core/interruption.hpp"
#include "python/python.hpp"
#include "sampling/pipeline.hpp"

namespace vantrel::explore {

// The record's columns for k points of d values, ready to become arrays; made without the
// lock.
struct BoundaryColumns {
    std::uint64_t k = 0;
    std::uint64_t d = 0;
    std::vector<double> points;          // k x d, row-major, the data's coordinates
    std::vector<std::int64_t> pairs;     // k x 2: lower row index first; -1, -1 for no pair
    std::vector<std::uint8_t> converged;  // k flags
    std::vector<std::int32_t> iterations;  // k: convergence iteration (saturated), 0 if none
    std::vector<double> distances;       // k, the data's units
    std::uint64_t batches = 0;
    std::uint64_t converged_count = 0;
};

BoundaryColumns boundary_columns(MappedSample mapped, std::uint64_t d);

// The call's final count, as its progress reports it: pairs found of n_points (sparse), or
// converged points of all of them.
Interruption::Progress final_progress(const BoundaryColumns& columns, bool sparse,
                                      std::uint64_t n_points);

// (points, pairs, converged, iterations, distances, batches), batches None unless sparse.
// Returns null with a Python exception set.
PyObject* boundary_tuple(BoundaryColumns columns, bool sparse);

}  // namespace vantrel::explore
