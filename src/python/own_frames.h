#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "memtrack/callstack.h"
#include "src/python/python_frames.h"

namespace corvelant::python {

// The calling thread's interpreter thread state; 0 when it has none or the
// interpreter is not running.
uintptr_t this_thread_state() noexcept;

// The calling thread's frames, innermost first, read where the interpreter
// keeps them. Only frames that have started running count (those the
// interpreter's own tracebacks show). The second form fills `frames`.
std::vector<RawFrame> own_frames(uintptr_t thread_state);
void own_frames(uintptr_t thread_state, std::vector<RawFrame>& frames);

// The calling thread's Python call sites, outermost first, in a buffer of
// the thread's own that the next call reuses; nullopt when it is in no
// Python code. Allocates nothing once the buffer is large enough, so taking
// a stack at the program's allocations leaves the program's heap as it was.
std::optional<std::span<const memtrack::CallSiteId>> own_python_call_sites();

// The same as a call stack of its own.
std::optional<memtrack::Callstack> own_python_callstack();

}  // namespace corvelant::python
