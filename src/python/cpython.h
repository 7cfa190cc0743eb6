#pragma once

// The one way the profiler proper includes the Python C API. Every object
// compiled with it has its interpreter references made weak (see
// cmake/weak-python-compile.sh), so the library still loads into programs
// that are not Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Declared weak at compile time (not only after it), so the compiler keeps
// the null test below: outside an interpreter the symbol does not exist.
#pragma weak Py_IsInitialized

namespace corvelant::python {

// True inside a running interpreter; false in programs without one (a
// preloaded C program, the unit tests) and after finalisation.
inline bool python_is_running() { return &Py_IsInitialized != nullptr && Py_IsInitialized(); }

}  // namespace corvelant::python
