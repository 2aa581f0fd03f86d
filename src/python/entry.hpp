#pragma once
// How the companion extensions' functions meet Python: each runs behind the one error
// boundary, and its method table row is made from the function itself.

#include "python/fault.hpp"
#include "python/python.hpp"

namespace vantrel::python {

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using OneArgFunction = PyObject* (*)(PyObject*, PyObject*);

// Returns false with TypeError set unless the function got `want` arguments.
inline bool arity(const char* name, Py_ssize_t nargs, Py_ssize_t want) {
    if (nargs == want) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, want, nargs);
    return false;
}

template <FastFunction F>
PyObject* fast_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guard_boundary<PyObject*>(nullptr, [&] { return F(module, args, nargs); });
}

template <OneArgFunction F>
PyObject* one_arg_entry(PyObject* module, PyObject* arg) noexcept {
    return guard_boundary<PyObject*>(nullptr, [&] { return F(module, arg); });
}

template <class Entry>
PyCFunction as_function(Entry* entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry));
}

// Method table rows.
template <FastFunction F>
PyMethodDef fast_method(const char* name) {
    return {name, as_function(&fast_entry<F>), METH_FASTCALL, nullptr};
}

template <OneArgFunction F>
PyMethodDef one_arg_method(const char* name) {
    return {name, as_function(&one_arg_entry<F>), METH_O, nullptr};
}

}  // namespace vantrel::python
