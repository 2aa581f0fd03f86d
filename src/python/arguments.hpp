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

// The conversions of single parameters, for entries that bind their own arguments: each
// converts as parse_arguments does and returns false with a Python exception set, a
// TypeError prefixed with "argument '<name>': ". Integers (unsigned 64-bit), floats, flags
// (bool or NumPy's boolean scalar) and labels (as class indices).
bool convert_parameter(PyObject* value, const char* name, std::uint64_t& out);
bool convert_parameter(PyObject* value, const char* name, double& out);
bool convert_parameter(PyObject* value, const char* name, bool& out);
bool convert_parameter(PyObject* value, const char* name, std::vector<std::uint32_t>& classes);

}  // namespace vantrel::python
