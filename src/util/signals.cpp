#include "src/util/signals.h"

#include <pthread.h>

#include <initializer_list>

namespace corvelant {

sigset_t asynchronous_signals() noexcept {
  sigset_t set;
  sigfillset(&set);
  for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, synchronous);
  return set;
}

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
  sigset_t all = asynchronous_signals();
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace corvelant
