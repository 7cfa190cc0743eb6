#pragma once

#include "src/python/cpython.h"

namespace corvelant::python {

// Holds the GIL for its lifetime, taking it only if this thread does not
// already hold it.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// The thread state holding the GIL when this thread holds it, else null.
// (In 3.11 the interpreter's current thread state is one for the whole
// process, the GIL holder's, whichever thread asks; PyGILState_Check says
// yes to everything once a sub-interpreter has been created.)
inline PyThreadState* gil_held_by_this_thread() {
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder->thread_id == PyThread_get_thread_ident() ? holder : nullptr;
}

// True when this thread holds the GIL for the main interpreter: the one
// whose frames, code objects and free lists the profiler reads. (A thread
// running a sub-interpreter holds a GIL too.)
inline bool holds_main_interpreter_gil() {
  PyThreadState* holder = gil_held_by_this_thread();
  return holder != nullptr && PyThreadState_GetInterpreter(holder) == PyInterpreterState_Main();
}

// Releases the GIL held by this thread for its lifetime; does nothing when
// the thread does not hold it.
class GilRelease {
 public:
  GilRelease() : saved_(python_is_running() && gil_held_by_this_thread() ? PyEval_SaveThread() : nullptr) {}
  ~GilRelease() {
    if (saved_) PyEval_RestoreThread(saved_);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

// Takes the GIL and never gives it back: no Python code runs in the process
// from here on but this thread's. For a process about to end by a signal.
void take_gil_for_good();

// The main thread runs no more of the program's Python code: the next time
// it would, it lets go of the GIL and waits for the process to end. (The
// thread that writes the report on a signal holds the GIL, but lets it go
// in every system call its Python snippets make.)
void park_the_main_thread();

// Drops the GIL this thread holds and never takes it back: for the thread
// that held the program still until the report's writer asks for it.
void hand_over_gil_for_good();

// True when `address` is in the GIL's condition variable or mutex: a thread
// in a futex wait there sleeps until it can take the GIL.
bool is_gil_wait_address(uintptr_t address);

// On the main thread: true when Ctrl-C was pressed since the interpreter
// last looked, which it then never sees. Takes the GIL for a moment.
bool take_pending_interrupt();

}  // namespace corvelant::python
