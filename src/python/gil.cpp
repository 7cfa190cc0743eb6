#include "src/python/gil.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace corvelant::python {

bool take_pending_interrupt() {
  // Only the main thread handles signals; the others need not take the GIL.
  if (!python_is_running() || ::syscall(SYS_gettid) != ::getpid()) return false;
  GilGuard gil;
  return PyOS_InterruptOccurred() != 0;
}

void take_gil_for_good() {
  // An interpreter already finalizing would end this thread instead.
  if (!python_is_running()) return;
  PyGILState_Ensure();
}

}  // namespace corvelant::python
