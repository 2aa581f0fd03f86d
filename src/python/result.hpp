#pragma once
// The returned value: the sampler's flat buffer, mapped back to input coordinates, as a
// list of lists of floats.

#include <cstdint>
#include <span>

#include "preparation/prepare.hpp"
#include "python/python.hpp"

namespace vantrel::python {

// One inner list per row of `d` values; the buffer must hold whole rows. A list or float
// that cannot be created, or a partial row, is a Fault.
PyObject* build_result(std::span<const float> points, std::uint64_t d,
                       std::span<const double> center, const Scale& scale);

}  // namespace vantrel::python
