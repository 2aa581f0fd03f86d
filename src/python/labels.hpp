#pragma once
// Conversion of the `y` argument straight into 32-bit class indices: labels are encoded as
// they arrive, so no buffer of 64-bit labels is ever held.

#include <cstdint>
#include <vector>

#include "python/python.hpp"

namespace vantrel::python {

// Accepts any sequence of integers except a string: lists, tuples, ranges, bytes, and
// one-dimensional NumPy integer arrays (read from their memory); each item must fit a signed
// 64-bit integer. Returns false with a Python exception set; the length is not checked here.
bool convert_labels(PyObject* y, std::vector<std::uint32_t>& classes);

}  // namespace vantrel::python
