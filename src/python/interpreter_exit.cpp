/*
 * Reads and sets the interpreter's own flag, looked up by symbol name once per process; without
 * the symbol, the query answers false and the setter changes nothing.
 */
#include "src/python/interpreter_exit.h"

#include <dlfcn.h>

namespace corvelant::python {
namespace {

int* unhandled_keyboard_interrupt() {
  static int* flag = static_cast<int*>(::dlsym(RTLD_DEFAULT, "_Py_UnhandledKeyboardInterrupt"));
  return flag;
}

}  // namespace

bool ends_by_sigint() noexcept {
  int* flag = unhandled_keyboard_interrupt();
  return flag && *flag;
}

bool end_by_sigint_when_done() noexcept {
  int* flag = unhandled_keyboard_interrupt();
  if (flag) *flag = 1;
  return flag != nullptr;
}

}  // namespace corvelant::python
