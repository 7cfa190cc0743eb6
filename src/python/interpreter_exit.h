#pragma once

// How the interpreter ends once it has finished exiting. After an uncaught
// KeyboardInterrupt python3 ends by SIGINT (status 130 to the shell); the
// flag behind that is reset whenever source text is run, which the
// profiler's own snippets do at exit.
namespace corvelant::python {

bool ends_by_sigint() noexcept;
// False when this interpreter build does not expose the flag.
bool end_by_sigint_when_done() noexcept;

}  // namespace corvelant::python
