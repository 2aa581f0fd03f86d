// The extension module: one static definition, multi-phase initialisation, and an execution
// slot that adds ridgewalk and starts the thread pool. The module keeps no state.
#include "python/python.hpp"

#include "core/thread_pool.hpp"
#include "python/fault.hpp"
#include "python/module_definition.hpp"
#include "python/owned_ref.hpp"
#include "python/ridgewalk.hpp"

namespace vantrel::python {
namespace {

// Adds the function to the module and to its __all__. Returns -1 with an exception set.
int add_function(PyObject* module, PyMethodDef* definition) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "vantrel: execution slot called without a module");
        return -1;
    }
    const OwnedRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    const OwnedRef function(PyCMethod_New(definition, module, module_name.get(), nullptr));
    if (!function) return -1;

    const OwnedRef name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "vantrel: function __name__ is not a str");
        return -1;
    }

    OwnedRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all.reset(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "vantrel: module __all__ is not a list");
        return -1;
    }
    if (PyList_Append(all.get(), name.get()) < 0) return -1;
    return PyObject_SetAttr(module, name.get(), function.get());
}

int exec_module(PyObject* module) noexcept {
    return guard_boundary<int>(-1, [&] {
        if (add_function(module, ridgewalk_definition()) < 0) return -1;
        // The pool is the process's, shared by every interpreter that loads the module: its
        // workers start here so that no call waits for them.
        start_thread_pool();
        return 0;
    });
}

PyModuleDef module_definition = python::stateless_module<exec_module>("vantrel");

}  // namespace
}  // namespace vantrel::python

PyMODINIT_FUNC PyInit_vantrel(void) {
    return PyModuleDef_Init(&vantrel::python::module_definition);
}
