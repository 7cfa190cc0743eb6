#pragma once

#include <signal.h>

namespace corvelant {

// Every signal but the synchronous ones a fault raises (those cannot wait).
sigset_t asynchronous_signals() noexcept;

// Blocks every asynchronous signal in the calling thread for its lifetime.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept;
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Puts `handler` on SIGINT for as long as this lives, the previous action
// back after. A program that ignores SIGINT keeps ignoring it: then nothing
// is taken.
class SigintTaken {
 public:
  explicit SigintTaken(void (*handler)(int)) noexcept;
  ~SigintTaken();
  SigintTaken(const SigintTaken&) = delete;
  SigintTaken& operator=(const SigintTaken&) = delete;

  bool taken() const noexcept { return taken_; }

 private:
  struct sigaction previous_ {};
  bool taken_ = false;
};

}  // namespace corvelant
