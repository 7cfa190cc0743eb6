// Runs the tests inside an embedded CPython 3.11 made ready for stack
// reading, so they can look at what the profiler reads directly.
#include <gtest/gtest.h>

#include "src/configuration/configuration.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/python/cpython.h"
#include "src/python/startup.h"
#include "tests/embedded/probe_module.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_probe_module();
  Py_InitializeEx(0);
  // A real memory state thread, as in a profiled top-level process.
  ::unsetenv("__CORVELANT_IPC_DIRECTORY");
  corvelant::memory::update_state().start_thread(corvelant::configuration());
  corvelant::python::prepare_stack_reading();
  int result = RUN_ALL_TESTS();
  return result;
}
