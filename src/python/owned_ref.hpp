#pragma once
// A strong reference to a Python object, released on scope exit, so that C++ exceptions
// thrown between Python calls cannot leak references.

#include "python/python.hpp"

namespace vantrel::python {

class OwnedRef {
public:
    OwnedRef() noexcept = default;
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : object_(other.release()) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    // Drops the old reference only after the new one is stored: a destructor run by the
    // decref may look at this holder again.
    void reset(PyObject* object = nullptr) noexcept {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }

private:
    PyObject* object_ = nullptr;
};

}  // namespace vantrel::python
