#pragma once

#include <string>
#include <string_view>

#include "src/python/cpython.h"

namespace corvelant::python {

// The text of the pending Python exception (str() of it), clearing it.
std::string take_exception_text();

// The file name the snippets' code carries, so their frames are known as the
// profiler's own (and left out of the program's call stacks).
inline constexpr const char* SNIPPET_FILE = "<corvelant>";

// Runs a short Python source snippet as a module, with `namespace_dict` as
// both globals and locals (a fresh dict when null). Throws Error with the
// exception's text when it raises. Needs the GIL.
void run_snippet(std::string_view source, PyObject* namespace_dict = nullptr);

// The same for a snippet that imports the launcher's package, `corvelant`,
// wherever the program's sys.path leads: the package beside this library is
// used first. What the snippet imports for itself (the package, the
// library's modules, atexit) leaves sys.modules afterwards: the program
// finds the modules python3 would have left it.
void run_launcher_snippet(std::string_view source, PyObject* namespace_dict = nullptr);

}  // namespace corvelant::python
