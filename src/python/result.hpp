#pragma once
// The returned value: the sampler's points, already mapped back to input coordinates, as a
// list of lists of floats.

#include <cstdint>
#include <span>

#include "core/interruption.hpp"

#include "python/python.hpp"

namespace vantrel::python {

// One inner list per row of `d` values (row-major); the buffer must hold whole rows. A list
// or float that cannot be created, or a partial row, is a Fault. The interruption, whose poll
// runs with the lock held, is checked between stretches of rows (Interrupted, the partial
// list freed).
PyObject* build_result(std::span<const double> values, std::uint64_t d,
                       const Interruption* interruption = nullptr);

}  // namespace vantrel::python
