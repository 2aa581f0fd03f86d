#pragma once
// Conversion of the `data` argument into a strided view of a NumPy array's memory. All of
// the binding's NumPy C API use lives in arrays.cpp.

#include <variant>

#include "preparation/data_view.hpp"
#include "python/owned_ref.hpp"
#include "python/python.hpp"

namespace vantrel::python {

// A view together with the reference that keeps its memory alive. `view` holds monostate
// when the object is not a two-dimensional float32 or float64 array.
struct ArrayView {
    OwnedRef array;
    std::variant<std::monostate, DataView<float>, DataView<double>> view;

    bool matched() const noexcept { return !std::holds_alternative<std::monostate>(view); }
};

// Tries float32 first, then float64. Returns false with a Python exception set only when a
// Python call fails (a copy that cannot be allocated); a mismatch is not an error. Throws a
// Fault when NumPy's C API cannot be loaded.
bool convert_array(PyObject* data, ArrayView& out);

}  // namespace vantrel::python
