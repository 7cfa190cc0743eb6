#include "src/python/gil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "src/native/cpython_layer.h"

namespace corvelant::python {

bool take_pending_interrupt() {
  // Only the main thread handles signals; the others need not take the GIL.
  if (!python_is_running() || ::syscall(SYS_gettid) != ::getpid()) return false;
  GilGuard gil;
  return PyOS_InterruptOccurred() != 0;
}

bool is_gil_wait_address(uintptr_t address) {
  static const GilWaitAddresses gil = gil_wait_addresses();
  return (address >= gil.condition && address < gil.condition_end) || (address >= gil.mutex && address < gil.mutex_end);
}

void take_gil_for_good() {
  // An interpreter already finalizing would end this thread instead.
  if (!python_is_running()) return;
  // The holder is asked to drop the GIL at once, not after the usual 5 ms:
  // the process is ending, and no switch after this one matters.
  _PyEval_SetSwitchInterval(1);
  PyGILState_Ensure();
}

namespace {

int wait_for_the_end(void*) {
  Py_BEGIN_ALLOW_THREADS
  for (;;) ::pause();
  Py_END_ALLOW_THREADS
  return 0;
}

}  // namespace

void park_the_main_thread() {
  if (python_is_running()) Py_AddPendingCall(&wait_for_the_end, nullptr);
}

void hand_over_gil_for_good() {
  if (gil_held_by_this_thread() != nullptr) PyEval_SaveThread();
}

}  // namespace corvelant::python
