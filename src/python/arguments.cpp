/*
 * Turns a vectorcall argument vector into typed values in two stages: binding puts borrowed
 * references into one slot per parameter, then the slots are converted one after another up to the
 * first failure. The converters share one shape, a value in and a bool plus a filled target out,
 * so one helper can run any of them and name the parameter in a TypeError. The single-parameter
 * entry points run the same converters without the binding. A false result means that a Python
 * exception is pending.
 */
#include "python/arguments.hpp"

#include <array>
#include <utility>

#include "python/labels.hpp"
#include "python/owned_ref.hpp"
#include "python/pending_error.hpp"
#include "python/type_check.hpp"

namespace vantrel::python {
namespace {

// Parameters in signature order; the value is the parameter's slot.
enum Parameter : int {
    // These values also index NAMES, so both lists must keep the same order. Positional arguments
    // are copied by position, which ties the first eight to the call's signature.
    DATA, Y, N_POINTS, MAX_ITER, TOL, SPARSE, PARALLEL, SEED, BATCH_SIZE, MAX_BATCHES,
    PARAMETER_COUNT
};

constexpr std::array<const char*, PARAMETER_COUNT> NAMES = {
    "data", "y", "n_points", "max_iter", "tol", "sparse", "parallel", "seed", "batch_size",
    "max_batches"};
// Covers slots 0 (data) to 7 (seed); batch_size and max_batches, slots 8 and 9, can be filled only
// by keyword.
constexpr Py_ssize_t MAX_POSITIONAL = 8;

// Keyword-only names are looked up before the positional ones.
constexpr std::array<int, PARAMETER_COUNT> KEYWORD_LOOKUP_ORDER = {
    BATCH_SIZE, MAX_BATCHES, DATA, Y, N_POINTS, MAX_ITER, TOL, SPARSE, PARALLEL, SEED};

using Slots = std::array<PyObject*, PARAMETER_COUNT>;

// Returns the slot, or -1 without setting an exception: the caller words the error.
int find_parameter(PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) return -1;
    for (const int index : KEYWORD_LOOKUP_ORDER) {
        if (PyUnicode_CompareWithASCIIString(keyword, NAMES[index]) == 0) return index;
    }
    return -1;
}

// Expects at least one of the two to be missing; if only one is, the message names that one.
void set_missing_error(bool data_missing, bool y_missing) {
    if (data_missing && y_missing) {
        PyErr_SetString(PyExc_TypeError,
                        "ridgewalk() missing 2 required positional arguments: 'data' and 'y'");
    } else {
        PyErr_Format(PyExc_TypeError,
                     "ridgewalk() missing 1 required positional argument: '%s'",
                     data_missing ? NAMES[DATA] : NAMES[Y]);
    }
}

// Fills `slots` with borrowed references; parameters left out stay null.
bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots& slots) {
    // Must precede the copy below, which has no bounds check of its own: at most 8 values then go
    // into 10 slots.
    if (nargs > MAX_POSITIONAL) {
        PyErr_Format(PyExc_TypeError,
                     "ridgewalk() takes from 2 to %zd positional arguments but %zd %s given",
                     MAX_POSITIONAL, nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];

    const Py_ssize_t nkeywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const int index = find_parameter(keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "ridgewalk() got an unexpected keyword argument '%S'",
                         keyword);
            return false;
        }
        // A filled slot means the parameter came by position or by an earlier keyword. In
        // ridgewalk(X, y, y=z) slot 1 already holds the second positional value when the keyword y
        // arrives.
        PyObject*& slot = slots[static_cast<std::size_t>(index)];
        if (slot != nullptr) {
            PyErr_Format(PyExc_TypeError, "ridgewalk() got multiple values for argument '%s'",
                         NAMES[static_cast<std::size_t>(index)]);
            return false;
        }
        // Keyword values follow the positional ones in the same vector: with nargs = 2, the first
        // keyword's value is args[2].
        slot = args[nargs + k];
    }

    // Tested only after the keywords are bound, since data and y may both be given by name.
    if (slots[DATA] == nullptr || slots[Y] == nullptr) {
        set_missing_error(slots[DATA] == nullptr, slots[Y] == nullptr);
        return false;
    }
    return true;
}

// Replaces a pending TypeError by "argument '<name>': <its text>", keeping its cause. Any
// other pending exception is left as it is.
void prefix_type_error(const char* name) {
    // An OverflowError, such as the one for n_points=-1, therefore reaches the caller without the
    // parameter's name.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    // Taking the exception out leaves none pending while str() runs Python code on it.
    const OwnedRef original = fetch_exception();
    const OwnedRef text(PyObject_Str(original.get()));
    if (!text) return;  // str() failed: its own exception is pending
    OwnedRef cause(PyException_GetCause(original.get()));

    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
    // PyErr_Format raises a fresh exception that lacks the old one's cause. A cause can be set
    // only on the exception object, so the new one is fetched, given the cause (a stolen
    // reference, hence the release) and made pending again.
    if (cause) {
        OwnedRef replacement = fetch_exception();
        PyException_SetCause(replacement.get(), cause.release());
        restore_exception(std::move(replacement));
    }
}

bool convert_unsigned(PyObject* value, std::uint64_t& out) {
    // PyLong_AsUnsignedLongLong takes only ints; other integer-like objects go through
    // __index__ first. Negative and too large values raise OverflowError.
    const OwnedRef integer(PyLong_Check(value) ? Py_NewRef(value) : PyNumber_Index(value));
    if (!integer) return false;
    const unsigned long long converted = PyLong_AsUnsignedLongLong(integer.get());
    // All bits set is both the error mark and the valid value 2^64 - 1, so only a pending
    // exception tells them apart.
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<std::uint64_t>(converted);
    return true;
}

// Floats are read directly; other objects go through Python's own float conversion, so an int is
// accepted too. NaN and infinities pass here without complaint.
bool convert_double(PyObject* value, double& out) {
    if (PyFloat_Check(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    const double converted = PyFloat_AsDouble(value);
    // -1.0 is a valid input as well as the error mark.
    if (converted == -1.0 && PyErr_Occurred()) return false;
    out = converted;
    return true;
}

// NumPy's boolean scalar, recognised by name so that no NumPy import is needed here:
// "numpy.bool_" before NumPy 2, "numpy.bool" since. Returns -1 with an exception set.
int is_numpy_bool(PyObject* value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    const OwnedRef module(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        // A type without __module__ is simply not NumPy's; any other failure of the lookup is
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
        return 0;
    const OwnedRef name(PyObject_GetAttrString(type, "__name__"));
    if (!name) return -1;
    return PyUnicode_Check(name.get()) &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Exactly bool or NumPy's boolean scalar; an int such as 1 is refused on purpose.
bool convert_flag(PyObject* value, bool& out) {
    // Python's bool cannot be subclassed and has just two objects, so comparing with Py_True is
    // enough.
    if (PyBool_Check(value)) {
        out = value == Py_True;
        return true;
    }
    const int numpy_bool = is_numpy_bool(value);
    // The three-way result must be tested for -1 first: set_not_instance_error is meant for a
    // wrong type, not for a lookup that has already raised.
    if (numpy_bool < 0) return false;
    if (numpy_bool == 0) {
        set_not_instance_error(value, "bool");
        return false;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool convert_seed(PyObject* value, std::optional<std::uint64_t>& out) {
    // None leaves the target untouched, so seed=None acts like leaving the seed out.
    if (value == Py_None) return true;
    std::uint64_t seed = 0;
    if (!convert_unsigned(value, seed)) return false;
    out = seed;
    return true;
}

// Converts the parameter in slot `index` if it was given, prefixing a TypeError.
template <class Converter, class Target>
bool convert_slot(const Slots& slots, int index, Converter convert, Target& target) {
    PyObject* value = slots[static_cast<std::size_t>(index)];
    // An empty slot counts as success and leaves the target at its default.
    if (value == nullptr || convert(value, target)) return true;
    prefix_type_error(NAMES[static_cast<std::size_t>(index)]);
    return false;
}

}  // namespace

bool parse_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     CallArguments& out) {
    Slots slots{};
    // Past this point the data and y slots are filled; the others may still be null.
    if (!bind(args, nargs, kwnames, slots)) return false;
    out.data = slots[DATA];
    SamplingOptions& options = out.options;
    // The && chain fixes which error is reported: a bad y wins over a bad tol, and nothing after
    // the first failure is converted. Targets before it are already written, so `out` is complete
    // only when the result is true.
    return convert_slot(slots, Y, convert_labels, out.classes) &&
           convert_slot(slots, N_POINTS, convert_unsigned, options.n_points) &&
           convert_slot(slots, MAX_ITER, convert_unsigned, options.max_iter) &&
           convert_slot(slots, TOL, convert_double, options.tol) &&
           convert_slot(slots, SPARSE, convert_flag, options.sparse) &&
           convert_slot(slots, PARALLEL, convert_flag, options.parallel) &&
           convert_slot(slots, SEED, convert_seed, options.seed) &&
           convert_slot(slots, BATCH_SIZE, convert_unsigned, options.batch_size) &&
           convert_slot(slots, MAX_BATCHES, convert_unsigned, options.max_batches);
}

namespace {

// Unlike convert_slot, takes no null value: leaving a parameter out is for the caller to handle.
template <class Converter, class Target>
bool convert_named(PyObject* value, const char* name, Converter convert, Target& target) {
    if (convert(value, target)) return true;
    prefix_type_error(name);
    return false;
}

}  // namespace

// The target's type picks the overload. A non-const reference accepts no conversion, so a target
// of an unsupported type fails to compile instead of being narrowed.
bool convert_parameter(PyObject* value, const char* name, std::uint64_t& out) {
    return convert_named(value, name, convert_unsigned, out);
}

bool convert_parameter(PyObject* value, const char* name, double& out) {
    return convert_named(value, name, convert_double, out);
}

bool convert_parameter(PyObject* value, const char* name, bool& out) {
    return convert_named(value, name, convert_flag, out);
}

bool convert_parameter(PyObject* value, const char* name, std::vector<std::uint32_t>& classes) {
    return convert_named(value, name, convert_labels, classes);
}

}  // namespace vantrel::python
