// The binding's only NumPy translation unit: the C API table (PyArray_API) is static to it.
#include "python/python.hpp"

#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/checked.hpp"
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

// Labels decoded between two calls of the taker: 16 KiB of stack.
constexpr npy_intp LABEL_CHUNK = 2048;

// Item i lies at base + i * stride, aligned or not, hence the copy out of memory.
template <class T>
int read_items(const char* base, npy_intp n, npy_intp stride, const LabelChunk& take) {
    std::array<std::int64_t, LABEL_CHUNK> chunk;
    for (npy_intp done = 0; done < n; done += LABEL_CHUNK) {
        const npy_intp count = std::min(LABEL_CHUNK, n - done);
        for (npy_intp i = 0; i < count; ++i) {
            T value;
            std::memcpy(&value, base + (done + i) * stride, sizeof value);
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (value > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) return 0;
            }
            chunk[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(value);
        }
        if (!take(std::span(chunk.data(), static_cast<std::size_t>(count)))) return -1;
    }
    return 1;
}

template <class Signed, class Unsigned>
int read_sized(PyArrayObject* array, const LabelChunk& take) {
    const auto* base = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp n = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    return PyTypeNum_ISUNSIGNED(PyArray_TYPE(array)) ? read_items<Unsigned>(base, n, stride, take)
                                                     : read_items<Signed>(base, n, stride, take);
}

}  // namespace

int read_integer_labels(PyObject* y, const LabelChunk& take) {
    // Anything else goes the way of any sequence, without NumPy's C API being loaded for it.
    if (std::strcmp(Py_TYPE(y)->tp_name, "numpy.ndarray") != 0) return 0;
    if (!load_numpy_api()) return -1;
    if (!PyArray_CheckExact(y)) return 0;
    // Our own reference makes NumPy refuse to resize the array under us, should a signal
    // handler run by `take` try.
    const OwnedRef held(Py_NewRef(y));
    auto* array = reinterpret_cast<PyArrayObject*>(y);
    if (PyArray_NDIM(array) != 1 || !PyTypeNum_ISINTEGER(PyArray_TYPE(array)) ||
        !PyArray_ISNOTSWAPPED(array))
        return 0;
    switch (PyArray_ITEMSIZE(array)) {
        case 1: return read_sized<std::int8_t, std::uint8_t>(array, take);
        case 2: return read_sized<std::int16_t, std::uint16_t>(array, take);
        case 4: return read_sized<std::int32_t, std::uint32_t>(array, take);
        case 8: return read_sized<std::int64_t, std::uint64_t>(array, take);
        default: return 0;
    }
}

bool convert_array(PyObject* data, ArrayView& out) {
    if (!load_numpy_api()) return false;
    const int as_float = try_convert<float>(data, NPY_FLOAT, out);
    if (as_float != 0) return as_float > 0;
    return try_convert<double>(data, NPY_DOUBLE, out) >= 0;
}

namespace {

template <class T>
constexpr int type_number() {
    if constexpr (std::is_same_v<T, double>) return NPY_DOUBLE;
    if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
    if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
    if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_BOOL;
}

// The buffer's owner once the array is made: a capsule that frees it with the array.
template <class T>
void free_buffer(PyObject* capsule) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "vantrel.buffer"));
}

template <class T>
PyObject* wrap(std::vector<T> values, std::uint64_t rows, std::uint64_t columns, int type) {
    const std::uint64_t count = columns == 0 ? rows : checked_mul(rows, columns);
    check_length(values.size(), count, "array values");
    if (!load_numpy_api()) return nullptr;
    const int nd = columns == 0 ? 1 : 2;
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    if (values.empty()) {
        // An empty vector may have no memory to lend; NumPy makes its own.
        PyObject* empty = PyArray_SimpleNew(nd, dims, type);
        if (empty != nullptr) PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(empty),
                                                 NPY_ARRAY_WRITEABLE);
        return empty;
    }
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    OwnedRef capsule(PyCapsule_New(owned.get(), "vantrel.buffer", &free_buffer<T>));
    if (!capsule) return nullptr;
    T* data = owned.release()->data();  // the capsule frees it from here on
    PyArray_Descr* descr = PyArray_DescrFromType(type);
    if (descr == nullptr) return nullptr;
    // Steals descr; C order from the flags, no write access.
    OwnedRef array(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, data,
                                        NPY_ARRAY_CARRAY_RO, nullptr));
    if (!array) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        return nullptr;
    return array.release();
}

}  // namespace

template <class T>
PyObject* array_of(std::vector<T> values, std::uint64_t rows, std::uint64_t columns) {
    return wrap(std::move(values), rows, columns, type_number<T>());
}

PyObject* flag_array(std::vector<std::uint8_t> flags) {
    const std::uint64_t rows = flags.size();
    return wrap(std::move(flags), rows, 0, NPY_BOOL);
}

template PyObject* array_of<double>(std::vector<double>, std::uint64_t, std::uint64_t);
template PyObject* array_of<std::int64_t>(std::vector<std::int64_t>, std::uint64_t, std::uint64_t);
template PyObject* array_of<std::int32_t>(std::vector<std::int32_t>, std::uint64_t, std::uint64_t);

}  // namespace vantrel::python
