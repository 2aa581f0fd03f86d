#include "python/result.hpp"

#include <string>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "python/fault.hpp"
#include "python/owned_ref.hpp"

namespace vantrel::python {
namespace {

// Rows built between two looks at the interruption: a look costs a clock read.
constexpr std::uint64_t ROWS_PER_CHECK = 1024;

[[noreturn]] void creation_fault(const char* what) {
    raise_fault(std::string("cannot create the result ") + what + ": " +
                take_pending_error_text());
}

// The list of one row, left untracked by the cyclic collector (see build_result).
PyObject* row_list(const double* row, std::uint64_t d) {
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(d)));
    if (!list) creation_fault("row list");
    PyObject_GC_UnTrack(list.get());
    for (std::uint64_t j = 0; j < d; ++j) {
        PyObject* value = PyFloat_FromDouble(row[j]);
        if (value == nullptr) creation_fault("float");
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), value);
    }
    return list.release();
}

}  // namespace

PyObject* build_result(std::span<const double> values, std::uint64_t d,
                       const Interruption* interruption) {
    if (d == 0 || values.size() % d != 0) raise_fault("result buffer of partial rows");
    const std::uint64_t rows = values.size() / d;
    OwnedRef outer(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!outer) creation_fault("list");
    // The allocations start collections of the youngest generation as the rows are built;
    // each would walk every value of the rows already made. The rows hold only floats, so no
    // cycle can pass through them meanwhile; they are tracked again once all are made (a row
    // left untracked would hide a cycle that a caller made through it later).
    // An interruption or a fault frees the partial list with the rows made so far.
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (r % ROWS_PER_CHECK == 0) check_interruption(interruption);
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(r), row_list(values.data() + r * d, d));
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (r % ROWS_PER_CHECK == 0) check_interruption(interruption);
        PyObject_GC_Track(PyList_GET_ITEM(outer.get(), static_cast<Py_ssize_t>(r)));
    }
    return outer.release();
}

}  // namespace vantrel::python
