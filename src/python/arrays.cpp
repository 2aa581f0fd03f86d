// The binding's only NumPy translation unit: the C API table (PyArray_API) is static to it.
#include "python/python.hpp"

#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/errors.hpp"
#include "python/arrays.hpp"
#include "python/fault.hpp"
#include "python/gil.hpp"
#include "python/owned_ref.hpp"
#include "python/pending_error.hpp"

namespace vantrel::python {
namespace {

constexpr const char* LOAD_FAILURE = "Failed to access NumPy array API capsule: ";

// PyArray_API is written once, by the loading thread under the mutex; other threads read
// it only after seeing `numpy_loaded` set. A failed load leaves it unset for a later try.
std::atomic<bool> numpy_loaded{false};
std::mutex numpy_mutex;
thread_local bool loading_on_this_thread = false;

// The API table of NumPy's multiarray module, checked against the headers we were built
// with. Returns nullptr with a Python exception set.
void** find_api_table() {
    OwnedRef module(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();  // NumPy 1.x keeps it under numpy.core
        module.reset(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    if (!module) return nullptr;
    const OwnedRef capsule(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) return nullptr;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
        return nullptr;
    }
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is a null pointer");
        return nullptr;
    }
    // Slot 0 gives the ABI version, slot 211 the C-API feature version (NumPy's own layout).
    const auto abi = reinterpret_cast<unsigned int (*)(void)>(table[0])();
    if (abi > NPY_VERSION) {
        PyErr_Format(PyExc_RuntimeError, "built against NumPy ABI version 0x%x, running 0x%x",
                     static_cast<unsigned>(NPY_VERSION), abi);
        return nullptr;
    }
    const auto feature = reinterpret_cast<unsigned int (*)(void)>(table[211])();
    if (feature < NPY_FEATURE_VERSION) {
        PyErr_Format(PyExc_RuntimeError, "built against NumPy C-API version 0x%x, running 0x%x",
                     static_cast<unsigned>(NPY_FEATURE_VERSION), feature);
        return nullptr;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
    return table;
}

// Turns the pending load failure into the call's exception. Exceptions that are no
// `Exception` (KeyboardInterrupt, SystemExit, ...) stop the caller as they are; any other is
// the cause of a fault.
void fail_load() {
    OwnedRef cause = fetch_exception();
    if (!cause) {
        set_fault((std::string(LOAD_FAILURE) + "unknown error").c_str());
        return;
    }
    if (!PyObject_TypeCheck(cause.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        restore_exception(std::move(cause));
        return;
    }
    set_fault((LOAD_FAILURE + exception_text(cause.get())).c_str());
    OwnedRef fault = fetch_exception();
    if (fault) PyException_SetCause(fault.get(), cause.release());  // steals the cause
    restore_exception(std::move(fault));
}

// Returns false with a Python exception set when NumPy's C API cannot be loaded.
bool load_numpy_api() {
    if (numpy_loaded.load(std::memory_order_acquire)) return true;
    // An import hook that calls back into us would otherwise wait on its own lock.
    if (loading_on_this_thread) raise_fault("NumPy array API requested while it is loading");
    const auto lock = lock_with_gil_held(numpy_mutex);
    if (numpy_loaded.load(std::memory_order_relaxed)) return true;
    loading_on_this_thread = true;
    void** table = find_api_table();
    loading_on_this_thread = false;
    if (table == nullptr) {
        fail_load();
        return false;
    }
    PyArray_API = table;
    numpy_loaded.store(true, std::memory_order_release);
    return true;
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
    if (!load_numpy_api()) return false;
    const int as_float = try_convert<float>(data, NPY_FLOAT, out);
    if (as_float != 0) return as_float > 0;
    return try_convert<double>(data, NPY_DOUBLE, out) >= 0;
}

}  // namespace vantrel::python
