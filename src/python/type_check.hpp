#pragma once
// The TypeError for a value of the wrong kind, worded after the type's qualified name.

#include "python/python.hpp"

namespace vantrel::python {

// Sets "'<qualname>' object is not an instance of '<expected>'" ("'None' is not an
// instance of '<expected>'" for None). Always leaves an exception set.
void set_not_instance_error(PyObject* value, const char* expected) noexcept;

}  // namespace vantrel::python
