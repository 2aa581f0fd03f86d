#pragma once
// Conversion of the `y` argument into signed 64-bit labels.

#include <cstdint>
#include <vector>

#include "python/python.hpp"

namespace vantrel::python {

// Accepts any sequence of integers except a string: lists, tuples, ranges, bytes, and
// one-dimensional NumPy integer arrays. Returns false with a Python exception set; the
// length is not checked here.
bool convert_labels(PyObject* y, std::vector<std::int64_t>& labels);

}  // namespace vantrel::python
