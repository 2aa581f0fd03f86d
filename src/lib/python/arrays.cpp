// The binding's only NumPy translation unit: the C API table (PyArray_API) is static to it.
#include "lib/python/python.hpp"

#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/errors.hpp"
#include "lib/python/arrays.hpp"
#include "lib/python/fault.hpp"
#include "lib/python/gil.hpp"

namespace vantrel::python {
namespace {

// PyArray_API is written once, by the loading thread under the mutex; other threads read
// it only after seeing `numpy_loaded` set.
std::atomic<bool> numpy_loaded{false};
std::mutex numpy_mutex;

void load_numpy_api() {
    if (numpy_loaded.load(std::memory_order_acquire)) return;
    const auto lock = lock_with_gil_held(numpy_mutex);
    if (numpy_loaded.load(std::memory_order_relaxed)) return;
    if (PyArray_ImportNumPyAPI() < 0) {
        raise_fault("Failed to access NumPy array API capsule: " + take_pending_error_text());
    }
    numpy_loaded.store(true, std::memory_order_release);
}

// Element strides exist only when every byte stride is a multiple of the element size and
// the memory is aligned for T.
template <class T>
bool addressable_as(PyArrayObject* array) {
    const npy_intp* strides = PyArray_STRIDES(array);
    const auto size = static_cast<npy_intp>(sizeof(T));
    return PyArray_ISALIGNED(array) && strides[0] % size == 0 && strides[1] % size == 0;
}

template <class T>
DataView<T> view_of(PyArrayObject* array) {
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const auto size = static_cast<npy_intp>(sizeof(T));
    DataView<T> view;
    view.base = static_cast<const T*>(PyArray_DATA(array));
    view.n = static_cast<std::uint64_t>(dims[0]);
    view.d = static_cast<std::uint64_t>(dims[1]);
    view.row_stride = static_cast<std::int64_t>(strides[0] / size);
    view.col_stride = static_cast<std::int64_t>(strides[1] / size);
    return view;
}

// Returns 1 on a match (filling `out`), 0 on no match, -1 with a Python exception set.
template <class T>
int try_convert(PyObject* data, int type_number, ArrayView& out) {
    if (!PyArray_Check(data)) return 0;
    auto* array = reinterpret_cast<PyArrayObject*>(data);
    if (PyArray_NDIM(array) != 2) return 0;
    PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
    if (wanted == nullptr) return -1;
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
    Py_DECREF(wanted);
    if (!equivalent) return 0;

    if (addressable_as<T>(array)) {
        out.array.reset(Py_NewRef(data));
    } else {
        // Only explicit stride manipulation makes such arrays; read a contiguous copy.
        out.array.reset(PyArray_NewCopy(array, NPY_CORDER));
        if (!out.array) return -1;
    }
    out.view = view_of<T>(reinterpret_cast<PyArrayObject*>(out.array.get()));
    return 1;
}

}  // namespace

bool convert_array(PyObject* data, ArrayView& out) {
    load_numpy_api();
    const int as_float = try_convert<float>(data, NPY_FLOAT, out);
    if (as_float != 0) return as_float > 0;
    return try_convert<double>(data, NPY_DOUBLE, out) >= 0;
}

}  // namespace vantrel::python
