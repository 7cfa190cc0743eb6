#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "memtrack/callstack.h"
#include "src/python/python_frames.h"

namespace corvelant::python {

// The calling thread's interpreter thread state; 0 when it has none or the
// interpreter is not running.
uintptr_t this_thread_state() noexcept;

// The calling thread's frames, innermost first, read where the interpreter
// keeps them. Only frames that have started running count (those the
// interpreter's own tracebacks show).
std::vector<RawFrame> own_frames(uintptr_t thread_state);

// The calling thread's Python call stack, outermost first; nullopt when it
// is in no Python code.
std::optional<memtrack::Callstack> own_python_callstack();

}  // namespace corvelant::python
