#pragma once

#include "src/native/linetable.h"
#include "src/python/cpython.h"

namespace corvelant::python {

// A copy of the code object's location table and first line. Needs the GIL.
Linetable linetable_of(PyCodeObject* code);

}  // namespace corvelant::python
