/*
 * Checks that the interpreter is the expected version, then sets up once per process what stack
 * reading shares: the code-object slot index, the exit callback and the id for left-out frames.
 * The index is set before the self-test writes an id through it and reads it back.
 */
#include "src/python/startup.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "src/diagnostics/failure.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native/cpython_layer.h"
#include "src/python/cpython.h"
#include "src/python/function_id.h"
#include "src/python/py_ref.h"
#include "src/python/python_frames.h"
#include "src/python/thread_frames.h"

namespace corvelant::python {

void startup_environment_check() {
  // If the version text does not parse, the zeros remain and the check fails.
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

void prepare_stack_reading() {
  CORVELANT_ASSERT(PyGILState_Check() == 1, "assertion failed: the GIL must be held to prepare stack reading");
  // Once per process: a forked child inherits both.
  static std::atomic<bool> prepared{false};
  if (prepared.exchange(true)) return;
  long index = get_python_code_index();
  CORVELANT_ASSERT(index >= 0, "assertion failed: no code-object extra slot available");
  set_code_extra_index(index);
  // At exit this bars new reads, then waits until the count of running ones is 0.
  Py_AtExit(&stop_reading_threads_at_exit);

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
  memory::NoTracking guard;
  // With this id, a 2600-frame stack keeps 500 outermost and 1499 innermost frames around one that
  // stands for 601; while it is 0, only the 2000 outermost are kept.
  prepare_left_out_frames_function_id();
}

}  // namespace corvelant::python
