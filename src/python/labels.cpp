#include "python/labels.hpp"

#include <algorithm>

#include "preparation/classes.hpp"
#include "python/critical_section.hpp"
#include "python/owned_ref.hpp"
#include "python/type_check.hpp"

namespace vantrel::python {
namespace {

// Room taken on the word of a length hint alone (4 MiB of classes); beyond it the buffer
// grows as items arrive, up to the hint while the hint holds.
constexpr std::size_t TRUSTED_HINT = std::size_t{1} << 20;
// Items converted between two looks at pending signals, so that Ctrl-C stops a long run.
constexpr std::size_t SIGNAL_INTERVAL = std::size_t{1} << 14;

void make_room(std::vector<std::uint32_t>& classes, std::size_t hint) {
    if (classes.size() < classes.capacity()) return;
    const std::size_t doubled = std::max<std::size_t>(classes.capacity() * 2, 16);
    classes.reserve(hint > classes.size() ? std::min(doubled, hint) : doubled);
}

// Converts one item and stores its class. Returns false with a Python exception set.
bool take_label(PyObject* item, ClassEncoder& encoder, std::vector<std::uint32_t>& classes,
                std::size_t hint) {
    const long long label = PyLong_AsLongLong(item);
    if (label == -1 && PyErr_Occurred()) return false;
    make_room(classes, hint);
    classes.push_back(encoder.add(static_cast<std::int64_t>(label)));
    return classes.size() % SIGNAL_INTERVAL != 0 || PyErr_CheckSignals() >= 0;
}

// Calls `take` with each item of `y` in order and stops at the first false. A list is read in
// place under its critical section, so that another thread appending to it or removing from
// it waits: the labels come from one state of the list, never from two. Its length is read
// at every step, since an item's __index__ may run code that changes the list.
template <class Take>
bool for_each_item(PyObject* y, Take take) {
    if (PyList_CheckExact(y)) {
        const CriticalSection section(y);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(y); ++i) {
            const OwnedRef item(Py_NewRef(PyList_GET_ITEM(y, i)));
            if (!take(item.get())) return false;
        }
        return true;
    }
    const OwnedRef iterator(PyObject_GetIter(y));
    if (!iterator) return false;
    while (true) {
        const OwnedRef item(PyIter_Next(iterator.get()));
        if (!item) return !PyErr_Occurred();
        if (!take(item.get())) return false;
    }
}

}  // namespace

bool convert_labels(PyObject* y, std::vector<std::uint32_t>& classes) {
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

    // The length is only a capacity hint: a sequence without a usable length still iterates,
    // and one whose length overstates its items gets a bounded room, not the length.
    Py_ssize_t hint = PyObject_Size(y);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    const auto trusted = static_cast<std::size_t>(hint);
    classes.reserve(std::min(trusted, TRUSTED_HINT));
    ClassEncoder encoder;

    return for_each_item(
        y, [&](PyObject* item) { return take_label(item, encoder, classes, trusted); });
}

}  // namespace vantrel::python
