#pragma once

namespace corvelant::python {

// Fails (an internal failure with a "Startup check failed: " message) unless
// the running interpreter and the interpreter-facing layer are both 3.11.
// Needs the GIL.
void startup_environment_check();

// Makes ready what reading the interpreter's frames needs: the code-object
// slot that caches function ids (checked by a round trip), and the stop of
// every read of other threads' frames before the interpreter frees what
// they are read through. Needs the GIL.
void prepare_stack_reading();

}  // namespace corvelant::python
