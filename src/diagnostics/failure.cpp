/*
 * Internal failures pass through one replaceable function pointer before they unwind or abort.
 * Once installed, the hook takes that pointer's place and keeps the earlier reporter in a second
 * one, so it can raise the thread's tracking counter and mark profiling broken before passing the
 * message on. Both pointers are atomic, so reaching a reporter takes no lock here.
 */
#include "src/diagnostics/failure.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "src/diagnostics/messages.h"
#include "src/diagnostics/profiling_broken.h"
#include "src/memory/thread_state/thread_state.h"

namespace corvelant {
namespace {

void print_failure(std::string_view message) {
  try {
    messages::say("=Corvelant= internal error: " + std::string(message));
  } catch (...) {
  }
}

std::atomic<FailureReporter> reporter{&print_failure};
std::atomic<FailureReporter> chained{nullptr};

void failure_hook(std::string_view message) {
  // Raised and never lowered: whatever this thread does from now on is the
  // profiler's own business.
  memory::increment_prevent_tracking_counter();
  ProfilingBroken::set_broken();
  if (FailureReporter previous = chained.load()) previous(message);
}

}  // namespace

FailureReporter current_failure_reporter() { return reporter.load(); }

void set_failure_reporter(FailureReporter r) { reporter.store(r); }

void install_failure_hook() {
  FailureReporter previous = reporter.load();
  // Without this check a second install would chain the hook to itself, and the first failure
  // would recurse without end.
  if (previous == &failure_hook) return;
  // Stored before the hook is published, so a failure that reaches the hook at once still finds
  // the reporter to pass its message to.
  chained.store(previous);
  reporter.store(&failure_hook);
}

void internal_failure(std::string message) {
  memory::NoTracking guard;
  if (FailureReporter r = reporter.load()) r(message);
  throw InternalFailure(std::move(message));
}

void fatal_failure(std::string message) {
  if (FailureReporter r = reporter.load()) r(message);
  std::abort();
}

}  // namespace corvelant
