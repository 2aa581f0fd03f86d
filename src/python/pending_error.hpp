#pragma once
// The pending Python exception as one object, on every supported interpreter (3.12 replaced
// the type/value/traceback triple by a single exception instance).

#include "python/owned_ref.hpp"
#include "python/python.hpp"

namespace vantrel::python {

// Takes the pending exception as a normalised instance; empty if none is set.
inline OwnedRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return OwnedRef(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return OwnedRef();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return OwnedRef(value);
#endif
}

// Sets `exception` (an instance from fetch_exception) as the pending exception again.
inline void restore_exception(OwnedRef exception) noexcept {
    PyObject* value = exception.release();
    if (value == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace vantrel::python
