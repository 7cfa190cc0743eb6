#pragma once

#include "src/python/cpython.h"

// Acting when the program first imports a module (threading, multiprocessing,
// distributed) without a Python frame of ours in any other import: one
// finder of the library's own, at the head of sys.meta_path, answers every
// other name in C and leaves sys.meta_path once nothing is awaited; the
// callbacks run unseen by the program's tracers.
namespace corvelant::python {

// When `name` is first imported, `callback(module)` is called once the
// module's code has run, with the thread's tracing and profiling paused (a
// failure in it is ignored). Needs the GIL; returns a new reference to None,
// or null with the Python error set.
PyObject* await_import(PyObject* name, PyObject* callback);

}  // namespace corvelant::python
