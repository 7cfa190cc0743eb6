#pragma once

#include <optional>
#include <vector>

#include "memtrack/callstack.h"
#include "src/util/thread_id.h"

namespace corvelant::python {

// One Python thread's call stack as another thread read it.
struct PythonThreadStack {
  GlobalThreadId thread;
  // Outermost first, empty when the thread is in no Python code; nullopt
  // when it could not be read consistently (the thread changed its frames
  // faster than they could be copied, every time).
  std::optional<memtrack::Callstack> callstack;
};

// Every thread of the interpreter, its call stack read where the interpreter
// keeps the frames, without the GIL and without stopping the thread: each
// thread's frames are copied and checked, and read again when the copy does
// not hold together. Empty when no interpreter runs.
std::vector<PythonThreadStack> python_thread_stacks();

// From the interpreter's last exit step on, no thread's frames are read
// (the interpreter is about to free what they are read through); waits for
// reads in progress. Installed once the interpreter runs.
void stop_reading_threads_at_exit();

// In a forked child: the reads the parent's threads had in progress are not
// the child's.
void forget_reads_in_progress_after_fork();

}  // namespace corvelant::python
