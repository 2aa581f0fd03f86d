#include "python/labels.hpp"

#include <algorithm>
#include <span>

#include "core/limits.hpp"
#include "preparation/classes.hpp"
#include "python/arrays.hpp"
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

// Stores the class of each label as it arrives.
struct LabelStore {
    std::vector<std::uint32_t>& classes;
    std::size_t hint;
    ClassEncoder encoder{};

    // Returns false with a Python exception set.
    bool add(std::int64_t label) {
        make_room(classes, hint);
        classes.push_back(encoder.add(label));
        return classes.size() % SIGNAL_INTERVAL != 0 || PyErr_CheckSignals() >= 0;
    }

    // Stores a run of labels at once; signals are looked at when it ends past a multiple of
    // SIGNAL_INTERVAL. Returns false with a Python exception set.
    bool add_all(std::span<const std::int64_t> labels) {
        const std::size_t before = classes.size();
        classes.resize(before + labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i)
            classes[before + i] = encoder.add(labels[i]);
        return before / SIGNAL_INTERVAL == classes.size() / SIGNAL_INTERVAL ||
               PyErr_CheckSignals() >= 0;
    }
};

// Converts one item and stores its class. Returns false with a Python exception set.
bool take_label(PyObject* item, LabelStore& store) {
    const long long label = PyLong_AsLongLong(item);
    if (label == -1 && PyErr_Occurred()) return false;
    return store.add(static_cast<std::int64_t>(label));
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

    // An integer array is read from its memory, with no Python object made per item. Its
    // length is true: room for all of its labels is made at once, unless it is longer than
    // any call accepts.
    LabelStore direct{.classes = classes, .hint = trusted};
    const int read = read_integer_labels(y, [&direct](std::span<const std::int64_t> labels) {
        if (direct.classes.empty() && direct.hint <= MAX_DIMENSION)
            direct.classes.reserve(direct.hint);
        return direct.add_all(labels);
    });
    if (read != 0) return read > 0;

    // Not such an array, or one holding a label out of range: that label then fails below
    // exactly as it would have, after the same labels before it.
    classes.clear();
    LabelStore store{.classes = classes, .hint = trusted};
    return for_each_item(y, [&store](PyObject* item) { return take_label(item, store); });
}

}  // namespace vantrel::python
