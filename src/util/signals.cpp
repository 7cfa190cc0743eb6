/*
 * Scoped changes to signal handling: a constructor saves the thread's signal mask or the SIGINT
 * action, and the destructor puts it back.
 */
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

SigintTaken::SigintTaken(void (*handler)(int)) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  taken_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  // The old action is learnt by the same call that replaces it, so an ignored SIGINT is put back
  // at once. sa_handler can share storage with sa_sigaction, hence the SA_SIGINFO check.
  if (taken_ && previous_.sa_handler == SIG_IGN && !(previous_.sa_flags & SA_SIGINFO)) {
    ::sigaction(SIGINT, &previous_, nullptr);
    taken_ = false;
  }
}

SigintTaken::~SigintTaken() {
  if (taken_) ::sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace corvelant
