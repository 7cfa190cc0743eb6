#pragma once

#include "src/python/cpython.h"

// Python steps the job's end needs before its report when the process is
// terminated (SIGTERM): a cluster's workers asked for their parts while the
// job is still open. Everything else stands still meanwhile but the threads
// those steps need.
namespace corvelant::python {

// Keeps `hook` (a callable, no arguments) for the next termination. Needs
// the GIL; returns a new reference to None, or null with the error set.
PyObject* add_before_termination_hook(PyObject* hook);

// Calls each hook once, in the order added, taking the GIL; what they raise
// is dropped (they say what went wrong themselves).
void run_before_termination_hooks() noexcept;

}  // namespace corvelant::python
