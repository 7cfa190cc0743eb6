#pragma once

namespace corvelant::python {

// Gives the interpreter back its default frame evaluation, from a new
// thread that takes the GIL itself: the caller may be anywhere (a failure
// handler, an allocation path) and must not wait for the GIL. Does nothing
// when the interpreter is not running.
void schedule_reinstall_default_eval_function();

}  // namespace corvelant::python
