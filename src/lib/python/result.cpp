/*
 * Turns a flat buffer of normalised points into a Python list of row lists, mapping each row back
 * with the centre and scale just before its floats are made. The caller must hold the interpreter
 * lock throughout. Each unfinished list sits in an OwnedRef, so a fault midway drops what was
 * built so far.
 */
#include "lib/python/result.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/errors.hpp"
#include "lib/python/fault.hpp"
#include "lib/python/owned_ref.hpp"
#include "validation/prepare.hpp"

namespace vantrel::python {
namespace {

[[noreturn]] void creation_fault(const char* what) {
    raise_fault(std::string("cannot create the result ") + what + ": " +
                take_pending_error_text());
}

PyObject* row_list(const std::vector<float>& row) {
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(row.size())));
    if (!list) creation_fault("row list");
    for (std::size_t j = 0; j < row.size(); ++j) {
        PyObject* value = PyFloat_FromDouble(static_cast<double>(row[j]));
        if (value == nullptr) creation_fault("float");
        // Steals the reference to value, so nothing is released here; slots not yet filled stay
        // null, which list deallocation accepts.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), value);
    }
    return list.release();
}

}  // namespace

PyObject* build_result(std::span<const float> points, std::uint64_t d,
                       std::span<const double> center, double scale) {
    if (d == 0) raise_fault("result rows of zero length");
    // Rounds up so that a short last row counts: 7 values with d = 3 give 3 rows, the last of
    // length 1.
    const std::uint64_t rows = points.size() / d + (points.size() % d != 0 ? 1 : 0);
    OwnedRef outer(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!outer) creation_fault("list");
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t begin = r * d;
        const std::uint64_t length = std::min<std::uint64_t>(d, points.size() - begin);
        const std::vector<float> mapped =
            denormalize_point(points.subspan(begin, length), center, scale);
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(r), row_list(mapped));
    }
    return outer.release();
}

}  // namespace vantrel::python
