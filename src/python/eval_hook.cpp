#include "src/python/eval_hook.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "src/diagnostics/failure.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native/cpython_layer.h"
#include "src/python/cpython.h"
#include "src/python/current_python_frames.h"
#include "src/python/function_id.h"
#include "src/python/gil.h"
#include "src/python/py_ref.h"
#include "src/python/thread_stack_tls.h"
#include "src/util/cold.h"
#include "src/util/thread.h"

namespace corvelant::python {
namespace {

// Set once the hook is in place; there is nothing to give back before.
std::atomic<bool> hook_installed{false};

uintptr_t caller_frame(PyThreadState* tstate) {
  using namespace cpython311;
  auto cframe = *reinterpret_cast<const uintptr_t*>(reinterpret_cast<uintptr_t>(tstate) + TSTATE_CFRAME);
  if (!cframe) return 0;
  return *reinterpret_cast<const uintptr_t*>(cframe + CFRAME_CURRENT_FRAME);
}

ThreadStack* stack_for_this_thread() {
  ThreadStack* stack = current_thread_stack();
  if (stack) [[likely]] return stack;
  return cold([] {
    memory::NoTracking guard;
    return create_current_thread_stack();
  });
}

// The hook, run by the interpreter for every frame of every thread: one TLS
// load, one read of the code object's extra slot, a few relaxed atomic
// stores; no allocation and no lock except on a thread's outermost frame.
PyObject* eval_wrapper(PyThreadState* tstate, _PyInterpreterFrame* frame, int throw_flag) {
  auto frame_address = reinterpret_cast<uintptr_t>(frame);
  auto code = *reinterpret_cast<PyObject**>(frame_address + cpython311::FRAME_F_CODE);
  uint64_t function_id = get_code_object_function_id(code);
  uintptr_t parent = caller_frame(tstate);
  ThreadStack* stack = stack_for_this_thread();

  if (stack->push(function_id, parent, frame_address, reinterpret_cast<uintptr_t>(code)) == 0) {
    cold([stack] {
      memory::NoTracking guard;
      try {
        all_thread_frames().register_current_thread(stack);
      } catch (...) {
      }
    });
  }
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throw_flag);
  if (stack->pop(parent) == 1) {
    cold([] {
      memory::NoTracking guard;
      try {
        all_thread_frames().unregister_current_thread();
      } catch (...) {
      }
    });
  }
  return result;
}

}  // namespace

void startup_environment_check() {
  int major = 0, minor = 0;
  std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
  if (major != 3 || minor != 11) {
    internal_failure("Startup check failed: Corvelant was built against Python 3.11, but Python " +
                     std::to_string(major) + "." + std::to_string(minor) + " is running. Please file a bug!");
  }
  if (!c_code_check_python_version(3, 11)) {
    internal_failure(
        "Startup check failed: Corvelant's interpreter-facing layer was built against a different Python "
        "version than the one running. Please file a bug!");
  }
}

void install_custom_eval_function() {
  CORVELANT_ASSERT(PyGILState_Check() == 1, "assertion failed: the GIL must be held to install the hook");
  init_thread_stack_cleanup();
  // The slot index is in place before the hook can run for any frame.
  long index = get_python_code_index();
  CORVELANT_ASSERT(index >= 0, "assertion failed: no code-object extra slot available");
  set_code_extra_index(index);
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), &eval_wrapper);
  hook_installed.store(true);

  // Self-test of the slot round trip. It registers a function "func" of file
  // "test" with the state thread like any other.
  PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("test", "func", 1)));
  CORVELANT_ASSERT(code, "Setting/getting code object function IDs failed, please file a bug.");
  uint64_t id;
  {
    memory::NoTracking guard;
    id = set_code_object_function_id(code.get());
  }
  auto cached = cached_code_object_function_id(code.get());
  CORVELANT_ASSERT(cached && *cached == id, "Setting/getting code object function IDs failed, please file a bug.");
}

void schedule_reinstall_default_eval_function() {
  if (!hook_installed.load() || !python_is_running()) return;
  memory::NoTracking guard;
  try {
    spawn_detached("corvelant-evalrm", [] {
      memory::NoTracking thread_guard;
      if (!python_is_running()) return;
      GilGuard gil;
      _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
    });
  } catch (...) {
    // Without a thread the hook stays; PROFILING_BROKEN already stops the rest.
  }
}

}  // namespace corvelant::python
