// The private extension of vantrel_explore: the entries of its calls, over the same core and
// binding as vantrel. Multi-phase initialisation; the module keeps no state.
#include "python/python.hpp"

#include "explore/boundary.hpp"
#include "explore/neighbours.hpp"
#include "explore/project.hpp"
#include "python/fault.hpp"

namespace vantrel::explore {
namespace {

// The module's functions keep pointing at their rows: the table lives for the process.
PyMethodDef* method_table() {
    static PyMethodDef table[] = {*boundary_definition(), project_method(), neighbours_method(),
                                  PyMethodDef{nullptr, nullptr, 0, nullptr}};
    return table;
}

int exec_module(PyObject* module) noexcept {
    return python::guard_boundary<int>(-1, [&] { return PyModule_AddFunctions(module, method_table()); });
}

PyModuleDef_Slot module_slots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
#endif
    {.slot = 0, .value = nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vantrel_explore._explore",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace vantrel::explore

PyMODINIT_FUNC PyInit__explore(void) {
    return PyModuleDef_Init(&vantrel::explore::module_definition);
}
