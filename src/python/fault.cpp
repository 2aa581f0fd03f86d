/*
 * Makes the exception type for internal faults on demand, and turns failures into exceptions or
 * into text. Setting a fault clears what is pending, gets the type and raises it with the message;
 * the text functions go the other way, from an exception object to a string. The type is the only
 * shared state: it is created under a mutex and published through an atomic pointer, so threads
 * racing to report the first fault get the same object.
 */
#include "python/fault.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include "python/gil.hpp"
#include "python/owned_ref.hpp"
#include "python/pending_error.hpp"

namespace vantrel::python {
namespace {

constexpr const char* FAULT_DOC =
    "An internal fault of vantrel: a broken invariant, a size that overflows, or a "
    "dependency that cannot be loaded. It derives from BaseException because it signals a "
    "bug, not a problem with the arguments.";

// Created on first use and kept for the life of the process.
std::atomic<PyObject*> fault_type_object{nullptr};
std::mutex fault_type_mutex;

PyObject* fault_type() noexcept {
    PyObject* type = fault_type_object.load(std::memory_order_acquire);
    if (type != nullptr) return type;
    try {
        const auto lock = lock_with_gil_held(fault_type_mutex);
        // Another thread may have made the type while this one waited for the mutex, so look again
        // before creating it.
        type = fault_type_object.load(std::memory_order_relaxed);
        if (type == nullptr) {
            type = PyErr_NewExceptionWithDoc("vantrel.InternalFault", FAULT_DOC,
                                             PyExc_BaseException, nullptr);
            // Nothing is stored on failure, so the next fault tries again.
            if (type == nullptr) return nullptr;
            fault_type_object.store(type, std::memory_order_release);
        }
        return type;
    } catch (const std::exception&) {
        // Only the mutex can throw here (std::system_error).
        PyErr_SetString(PyExc_SystemError, "vantrel: cannot lock the fault type's mutex");
        return nullptr;
    }
}

}  // namespace

void set_fault(const char* message) noexcept {
    PyErr_Clear();
    PyObject* type = fault_type();
    if (type == nullptr) return;
    const char* text = (message != nullptr && *message != '\0') ? message : "internal fault";
    // Bytes that are not valid UTF-8 become replacement characters instead of raising a second
    // error that would hide the fault.
    OwnedRef value(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                        "replace"));
    if (!value) return;
    PyErr_SetObject(type, value.get());
}

std::string exception_text(PyObject* exception) {
    std::string text = Py_TYPE(exception)->tp_name;
    const OwnedRef message(PyObject_Str(exception));
    const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (utf8 != nullptr && *utf8 != '\0') text += std::string(": ") + utf8;
    PyErr_Clear();  // from str() of a hostile exception
    return text;
}

std::string take_pending_error_text() {
    const OwnedRef exception = fetch_exception();
    return exception ? exception_text(exception.get()) : "unknown error";
}

}  // namespace vantrel::python
