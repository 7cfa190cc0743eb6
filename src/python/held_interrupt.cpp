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
  sigint_.emplace(&note);
  // One that came before, while the interpreter's own handler was in place,
  // waits to be raised at the next check, which would be in our own calls.
  if (PyOS_InterruptOccurred()) NOTED.store(true);
}

HeldInterrupt::~HeldInterrupt() {
  sigint_.reset();  // the program's own action back first
  if (NOTED.exchange(false)) PyErr_SetInterruptEx(SIGINT);
}

}  // namespace corvelant::python
