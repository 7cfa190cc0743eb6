#pragma once

#include <string>

#include "src/lib/initialization_mode.h"

namespace corvelant::lib {

// Brings the profiler up in its fixed order (see initialization.cpp).
// Throws Error for failures reported to Python as RuntimeError and
// InternalFailure for internal ones. Called with the GIL held.
void corvelant_initialize(InitializationMode mode);

// The interpreter's version text, captured during initialisation.
const std::string& python_version();
// The interpreter the program runs on (sys.executable): a virtual
// environment's own path, say.
const std::string& python_executable();

}  // namespace corvelant::lib
