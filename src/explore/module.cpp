// The private extension of vantrel_explore: the entries of its calls, over the same core and
// binding as vantrel. Multi-phase initialisation; the module keeps no state.
#include "python/python.hpp"

#include "explore/boundary.hpp"
#include "explore/neighbours.hpp"
#include "explore/project.hpp"
#include "python/fault.hpp"
#include "python/module_definition.hpp"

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

PyModuleDef module_definition = python::stateless_module<exec_module>("vantrel_explore._explore");

}  // namespace
}  // namespace vantrel::explore

PyMODINIT_FUNC PyInit__explore(void) {
    return PyModuleDef_Init(&vantrel::explore::module_definition);
}
