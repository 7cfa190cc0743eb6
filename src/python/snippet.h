#pragma once

#include <string>
#include <string_view>

#include "src/python/cpython.h"

namespace corvelant::python {

// The text of the pending Python exception (str() of it), clearing it.
std::string take_exception_text();

// Runs a short Python source snippet as a module, with `namespace_dict` as
// both globals and locals (a fresh dict when null). Throws Error with the
// exception's text when it raises. Needs the GIL.
void run_snippet(std::string_view source, PyObject* namespace_dict = nullptr);

}  // namespace corvelant::python
