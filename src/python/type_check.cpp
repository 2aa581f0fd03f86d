/*
 * Sets a TypeError that names the value's type by an attribute lookup, or None directly.
 */
#include "python/type_check.hpp"

#include "python/owned_ref.hpp"

namespace vantrel::python {

void set_not_instance_error(PyObject* value, const char* expected) noexcept {
    // Without this branch the message would begin "'NoneType' object".
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    // __qualname__ rather than tp_name: "Outer.Inner", never "module.Inner".
    const OwnedRef qualname(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
    // The failed lookup has already set an exception, so one is still pending on return.
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%s'", qualname.get(),
                 expected);
}

}  // namespace vantrel::python
