#include "src/python/eval_hook.h"

#include <atomic>
#include <thread>

#include "src/memory/thread_state/thread_state.h"
#include "src/python/cpython.h"
#include "src/python/gil.h"

namespace corvelant::python {
namespace {

// Set once the hook is in place; there is nothing to give back before.
std::atomic<bool> hook_installed{false};

}  // namespace

void schedule_reinstall_default_eval_function() {
  if (!hook_installed.load() || !Py_IsInitialized()) return;
  memory::NoTracking guard;
  try {
    std::thread([] {
      memory::NoTracking thread_guard;
      if (!Py_IsInitialized()) return;
      GilGuard gil;
      _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
    }).detach();
  } catch (...) {
    // Without a thread the hook stays; PROFILING_BROKEN already stops the rest.
  }
}

}  // namespace corvelant::python
