#pragma once
// The module's one function.

#include "python/python.hpp"

namespace vantrel::python {

// The definition of ridgewalk, for the module's execution slot; lives for the process.
PyMethodDef* ridgewalk_definition() noexcept;

}  // namespace vantrel::python
