#pragma once
// Conversion of the `data` argument into a strided view of a NumPy array's memory, and the
// direct reading of a NumPy integer array given as `y`. All of the binding's NumPy C API use
// lives in arrays.cpp.

#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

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

// Takes the next labels of an integer array, in order; returns false with a Python exception
// set to stop the reading.
using LabelChunk = std::function<bool(std::span<const std::int64_t>)>;

// Reads `y` from its memory when it is exactly a NumPy array (no subclass), one-dimensional,
// of native-order signed or unsigned integers, any strides and alignment, and hands its values
// to `take` a chunk at a time. Returns 1 when every value was handed over; 0 when `y` is no
// such array or holds a value above the signed 64-bit range (the chunks already handed over
// are then to be dropped); -1 with a Python exception set, from `take` or from loading
// NumPy's C API.
int read_integer_labels(PyObject* y, const LabelChunk& take);

// A read-only C-ordered NumPy array that takes over `values` without copying them (they are
// freed with the array): shape (rows,) when columns is 0, else (rows, columns), and
// values.size() must be their product (a Fault otherwise). Element types: double, int64 and
// int32; flag_array makes a bool array of 0/1 bytes. Returns null with a Python exception set.
template <class T>
PyObject* array_of(std::vector<T> values, std::uint64_t rows, std::uint64_t columns);
PyObject* flag_array(std::vector<std::uint8_t> flags);

extern template PyObject* array_of<double>(std::vector<double>, std::uint64_t, std::uint64_t);
extern template PyObject* array_of<std::int64_t>(std::vector<std::int64_t>, std::uint64_t,
                                                 std::uint64_t);
extern template PyObject* array_of<std::int32_t>(std::vector<std::int32_t>, std::uint64_t,
                                                 std::uint64_t);

}  // namespace vantrel::python
