#pragma once
// The returned value: the sampler's points, already mapped back to input coordinates, as a
// list of lists of floats.

#include <cstdint>
#include <span>

#include "python/python.hpp"

namespace vantrel::python {

// One inner list per row of `d` values (row-major); the buffer must hold whole rows. A list
// or float that cannot be created, or a partial row, is a Fault.
PyObject* build_result(std::span<const double> values, std::uint64_t d);

}  // namespace vantrel::python
