#pragma once

#include <string>
#include <string_view>

// Whose code a frame is: the user's own, the interpreter's standard
// library, an installed package, or the profiler's. Told by the file's path
// as the interpreter knows it, the same way for the system interpreter, a
// virtual environment, conda and pyenv: installed packages live under a
// site-packages or dist-packages folder, the standard library under
// lib/python3.X/ (frozen modules have "<frozen ...>" names).
namespace corvelant::report {

enum class CodeKind { User, StandardLibrary, Package, Profiler };

CodeKind code_kind(std::string_view filename);

// A short name for library code: the package ("numpy") or the standard
// library module ("json.decoder"), from the file's path.
std::string library_name(std::string_view filename);

// The module a file holds ("pandas", "pandas.core.frame", "helpers"), for
// import time.
std::string module_name(std::string_view filename);

}  // namespace corvelant::report
