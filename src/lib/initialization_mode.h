#pragma once

#include <optional>

#include "src/python/cpython.h"

namespace corvelant::lib {

enum class InitializationMode : int {
  ParentProcessSingleJob = 0,
  ParentProcessMultipleJobs = 1,
  ChildProcessPostFork = 2,
};

// The Python class InitializationMode, created on first use.
PyObject* initialization_mode_type();
// The mode an instance stands for; nullopt when `object` is not one.
std::optional<InitializationMode> initialization_mode_of(PyObject* object);

}  // namespace corvelant::lib
