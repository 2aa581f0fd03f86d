#pragma once
// How C++ failures cross into the interpreter. Every entry point from Python runs its body
// through guard_boundary, the only place where C++ exceptions become Python exceptions:
// std::bad_alloc becomes MemoryError, every other exception (Fault included) the fault
// exception, a type derived directly from BaseException so that `except Exception` in user
// code does not swallow a broken invariant. A Fault's text ends with the source line that
// raised it. Interrupted leaves the signal handler's pending exception as it is.

#include <exception>
#include <new>
#include <string>

#include "core/errors.hpp"
#include "core/interruption.hpp"
#include "python/python.hpp"

namespace vantrel::python {

// Sets the fault exception with `message` as its single argument, replacing any pending
// Python exception. If the type itself cannot be made, the error of that attempt is set.
void set_fault(const char* message) noexcept;

// The text of an exception instance: "Type: message", or "Type" when the message is empty
// or cannot be read. Leaves no exception set.
std::string exception_text(PyObject* exception);

// Takes the pending Python exception and returns its exception_text, leaving no exception
// set. Used where a Python failure is a fault of ours.
std::string take_pending_error_text();

// Runs `body`, which returns `failure` with a Python exception set or a result without one.
template <class Result, class Body>
Result guard_boundary(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const Interrupted&) {
        // A signal handler raised while the call ran: its exception, pending since, is the
        // call's outcome.
        if (!PyErr_Occurred()) set_fault("call interrupted without an exception");
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
        PyErr_NoMemory();
    } catch (const Fault& fault) {
        set_fault(fault.describe().c_str());
    } catch (const std::exception& error) {
        set_fault(error.what());
    } catch (...) {
        set_fault("");
    }
    return failure;
}

}  // namespace vantrel::python
