#pragma once
// Binding and conversion of the arguments of ridgewalk(data, y, n_points=1000, max_iter=100,
// tol=1e-6, sparse=True, parallel=True, seed=None, *, batch_size=256, max_batches=20).

#include <cstdint>
#include <vector>

#include "python/python.hpp"
#include "preparation/sampling_options.hpp"

namespace vantrel::python {

// The bound and converted arguments; parameters left out keep their defaults.
struct CallArguments {
    PyObject* data = nullptr;          // borrowed from the call; converted later
    std::vector<std::uint32_t> classes;  // y as class indices, one per row
    SamplingOptions options;           // every other parameter
};

// Binds a vectorcall argument vector (nargs positional values followed by the values of
// `kwnames`) and converts every parameter except `data`. Returns false with a Python
// exception set.
bool parse_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     CallArguments& out);

}  // namespace vantrel::python
