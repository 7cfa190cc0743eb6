#pragma once

#include <nlohmann/json.hpp>

#include "src/python/py_ref.h"

namespace corvelant::python {

// `value` as Python's json module would load it (objects as dicts, arrays as
// lists); null with a Python exception set when something cannot be made.
// Needs the GIL. Recursive: for documents of bounded depth.
PyRef python_value_of(const nlohmann::json& value);

}  // namespace corvelant::python
