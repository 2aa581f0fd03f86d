#pragma once
// Binding and conversion of the arguments of ridgewalk(data, y, n_points=1000, max_iter=100,
// tol=1e-6, sparse=True, parallel=True, seed=None, *, batch_size=256, max_batches=20).

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/python/python.hpp"

namespace vantrel::python {

struct CallArguments {
    PyObject* data = nullptr;  // borrowed from the call; converted later
    std::vector<std::int64_t> labels;
    std::uint64_t n_points = 1000;
    std::uint64_t max_iter = 100;
    double tol = 1e-6;
    bool sparse = true;
    bool parallel = true;
    std::optional<std::uint64_t> seed;
    std::uint64_t batch_size = 256;
    std::uint64_t max_batches = 20;
};

// Binds a vectorcall argument vector (nargs positional values followed by the values of
// `kwnames`) and converts every parameter except `data`. Returns false with a Python
// exception set.
bool parse_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     CallArguments& out);

}  // namespace vantrel::python
