#pragma once
// The definition of an extension module of ours: multi-phase initialisation, no state of its
// own (m_size 0), declared safe without the interpreter lock; its execution slot does the rest.

#include "python/python.hpp"

namespace vantrel::python {

using ExecFunction = int (*)(PyObject*) noexcept;

// The slots of a module whose execution slot is Exec. Static storage: CPython keeps pointers to
// them for the process.
template <ExecFunction Exec>
inline PyModuleDef_Slot module_slots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(Exec)},
#ifdef Py_mod_gil
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
#endif
    {.slot = 0, .value = nullptr},
};

// The definition of the module `name`, for a variable of static storage that PyInit_* hands to
// PyModuleDef_Init.
template <ExecFunction Exec>
PyModuleDef stateless_module(const char* name) {
    return PyModuleDef{
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = "",
        .m_size = 0,
        .m_methods = nullptr,
        .m_slots = module_slots<Exec>,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

}  // namespace vantrel::python
