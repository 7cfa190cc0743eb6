#include "src/python/held_interrupt.h"

#include <atomic>

#include "src/python/cpython.h"

namespace corvelant::python {
namespace {

std::atomic<bool> NOTED{false};

void note(int) { NOTED.store(true); }

}  // namespace

HeldInterrupt::HeldInterrupt() noexcept {
  NOTED.store(false);
  struct sigaction action {};
  action.sa_handler = &note;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  if (installed_ && previous_.sa_handler == SIG_IGN && !(previous_.sa_flags & SA_SIGINFO)) {
    ::sigaction(SIGINT, &previous_, nullptr);
    installed_ = false;
  }
}

HeldInterrupt::~HeldInterrupt() {
  if (!installed_) return;
  ::sigaction(SIGINT, &previous_, nullptr);
  if (NOTED.exchange(false)) PyErr_SetInterruptEx(SIGINT);
}

}  // namespace corvelant::python
