#pragma once

// The one way the profiler proper includes the Python C API. Every object
// compiled with it has its interpreter references made weak (see
// cmake/weak-python-compile.sh), so the library still loads into programs
// that are not Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
