#pragma once
// The returned value: the sampler's flat buffer, mapped back to input coordinates, as a
// list of lists of floats.

#include <cstdint>
#include <span>

#include "lib/python/python.hpp"

namespace vantrel::python {

// One inner list per row of `d` values (a short last row keeps its length). A list or float
// that cannot be created is a Fault.
PyObject* build_result(std::span<const float> points, std::uint64_t d,
                       std::span<const double> center, double scale);

}  // namespace vantrel::python
