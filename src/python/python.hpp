#pragma once
// The one way the binding includes the interpreter's headers: Python.h must come before any
// standard header, with Py_ssize_t lengths for the "#" format codes.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
