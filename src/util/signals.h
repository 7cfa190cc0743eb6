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

}  // namespace corvelant
