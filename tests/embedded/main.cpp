// Runs the tests inside an embedded CPython 3.11 with the frame hook
// installed, so they can look at the profiler's internal records directly.
#include <gtest/gtest.h>

#include "src/python/cpython.h"
#include "src/python/eval_hook.h"
#include "tests/embedded/probe_module.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_probe_module();
  Py_InitializeEx(0);
  corvelant::python::install_custom_eval_function();
  int result = RUN_ALL_TESTS();
  return result;
}
