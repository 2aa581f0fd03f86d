// The private extension of vantrel_dask: the driver's and the parts' functions of a call
// over rows held in parts. Multi-phase initialisation; the module keeps no state.
#include "python/python.hpp"

#include "core/limits.hpp"
#include "python/data_message.hpp"
#include "python/fault.hpp"
#include "python/module_definition.hpp"
#include "python/owned_ref.hpp"
#include "search/pair_answer.hpp"
#include "shard/driver.hpp"
#include "shard/parts.hpp"

namespace vantrel::shard {
namespace {

using python::OwnedRef;

int exec_module(PyObject* module) noexcept {
    return python::guard_boundary<int>(-1, [&] {
        if (PyModule_AddFunctions(module, driver_methods()) < 0) return -1;
        if (PyModule_AddFunctions(module, part_methods()) < 0) return -1;
        if (PyModule_AddStringConstant(module, "DATA_TYPE_ERROR", python::DATA_TYPE_ERROR) < 0)
            return -1;
        // Rows of one part at most: the search's limit, which holds per part.
        if (PyModule_AddObjectRef(module, "PART_ROWS",
                                  OwnedRef(PyLong_FromUnsignedLongLong(MAX_DIMENSION)).get()) < 0)
            return -1;
        // The size of one answer record, for the Python side's views of answer bytes.
        return PyModule_AddIntConstant(module, "ANSWER_BYTES", static_cast<long>(sizeof(PairAnswer)));
    });
}

PyModuleDef module_definition = python::stateless_module<exec_module>("vantrel_dask._shard");

}  // namespace
}  // namespace vantrel::shard

PyMODINIT_FUNC PyInit__shard(void) { return PyModuleDef_Init(&vantrel::shard::module_definition); }
