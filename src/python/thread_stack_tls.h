#pragma once

#include "src/python/thread_stack.h"

namespace corvelant::python {

namespace thread_stack_detail {
[[gnu::tls_model("initial-exec")]] inline constinit thread_local ThreadStack* THREAD_STACK = nullptr;
}

// The calling thread's frame record; null before its first Python frame.
inline ThreadStack* current_thread_stack() { return thread_stack_detail::THREAD_STACK; }

// Creates the calling thread's record (first Python frame of the thread);
// released when the thread ends. Must be called inside a no-tracking guard.
ThreadStack* create_current_thread_stack();

// Prepares the thread-exit release; called once while installing the hook.
void init_thread_stack_cleanup();

// After fork: the forking thread, the child's only thread, keeps its record
// (its frames are the child's frames too) and enters the child's fresh
// registry of Python threads when it is inside Python code.
void reinitialize_THREAD_STACK();

}  // namespace corvelant::python
