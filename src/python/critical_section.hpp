#pragma once
// The per-object lock of free-threaded CPython (3.13t and later), held for a scope. Built with
// the interpreter lock it does nothing: there, C code that runs no Python code already reads
// an object without another thread changing it.
//
// A scope object rather than CPython's Py_BEGIN/END_CRITICAL_SECTION macros, so that a C++
// exception leaving the scope cannot leave the object locked. CPython lets go of the lock
// while the holder blocks (waiting on another lock, or in Python code that waits), so holding
// it never deadlocks, but it protects only the stretches that do not block.

#include "python/python.hpp"

namespace vantrel::python {

class CriticalSection {
public:
    explicit CriticalSection([[maybe_unused]] PyObject* object) noexcept {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_Begin(&section_, object);
#endif
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    ~CriticalSection() {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_End(&section_);
#endif
    }

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

}  // namespace vantrel::python
