#include "python/result.hpp"

#include <string>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "python/fault.hpp"
#include "python/owned_ref.hpp"

namespace vantrel::python {
namespace {

[[noreturn]] void creation_fault(const char* what) {
    raise_fault(std::string("cannot create the result ") + what + ": " +
                take_pending_error_text());
}

// The list of one row, each value mapped back as it is stored.
PyObject* row_list(const float* row, std::uint64_t d, const double* center, const Scale& scale) {
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(d)));
    if (!list) creation_fault("row list");
    for (std::uint64_t j = 0; j < d; ++j) {
        PyObject* value = PyFloat_FromDouble(denormalize_value(row[j], center[j], scale));
        if (value == nullptr) creation_fault("float");
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), value);
    }
    return list.release();
}

}  // namespace

PyObject* build_result(std::span<const float> points, std::uint64_t d,
                       std::span<const double> center, const Scale& scale) {
    if (d == 0 || points.size() % d != 0) raise_fault("result buffer of partial rows");
    check_length(center.size(), d, "center");
    const std::uint64_t rows = points.size() / d;
    OwnedRef outer(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!outer) creation_fault("list");
    for (std::uint64_t r = 0; r < rows; ++r) {
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(r),
                        row_list(points.data() + r * d, d, center.data(), scale));
    }
    return outer.release();
}

}  // namespace vantrel::python
