#pragma once

namespace corvelant::python {

// Fails (an internal failure with a "Startup check failed: " message) unless
// the running interpreter and the interpreter-facing layer are both 3.11.
// Needs the GIL.
void startup_environment_check();

// Installs the frame-evaluation hook that keeps every thread's frame record,
// and the code-object slot that caches function ids. Needs the GIL.
void install_custom_eval_function();

// Gives the interpreter back its default frame evaluation, from a new
// thread that takes the GIL itself: the caller may be anywhere (a failure
// handler, an allocation path) and must not wait for the GIL. Does nothing
// when the hook was never installed or the interpreter is not running.
void schedule_reinstall_default_eval_function();

}  // namespace corvelant::python
