#include "lib/python/labels.hpp"

#include "lib/python/owned_ref.hpp"
#include "lib/python/type_check.hpp"

namespace vantrel::python {

bool convert_labels(PyObject* y, std::vector<std::int64_t>& labels) {
    // A str is a sequence of one-character strings; refusing it up front gives a clear
    // message instead of a complaint about its first character.
    if (PyUnicode_Check(y)) {
        PyErr_SetString(PyExc_TypeError, "a string cannot be used as a sequence of labels");
        return false;
    }
    if (!PySequence_Check(y)) {
        set_not_instance_error(y, "Sequence");
        return false;
    }

    // The length is only a capacity hint; a sequence without a usable length still iterates.
    const Py_ssize_t hint = PyObject_Size(y);
    if (hint < 0) {
        PyErr_Clear();
    } else if (static_cast<std::size_t>(hint) <= labels.max_size()) {
        labels.reserve(static_cast<std::size_t>(hint));
    }

    const OwnedRef iterator(PyObject_GetIter(y));
    if (!iterator) return false;
    while (true) {
        const OwnedRef item(PyIter_Next(iterator.get()));
        if (!item) break;
        const long long label = PyLong_AsLongLong(item.get());
        if (label == -1 && PyErr_Occurred()) return false;
        labels.push_back(static_cast<std::int64_t>(label));
    }
    return !PyErr_Occurred();
}

}  // namespace vantrel::python
