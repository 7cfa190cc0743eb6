#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvelant {

// An internal failure: a broken assertion or an unexpected state inside the
// profiler. It is raised through internal_failure(), which first runs the
// failure reporter (and, once installed, the hook that switches profiling
// off), then unwinds to the nearest boundary (a Python call, a thread body,
// a hook), which swallows it or turns it into the internal-error exception.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

using FailureReporter = void (*)(std::string_view message);

// The reporter that runs for every internal failure; by default it prints
// the failure to standard error.
FailureReporter current_failure_reporter();
void set_failure_reporter(FailureReporter reporter);

// Installs, in place of the current reporter, a hook that suppresses
// tracking on the failing thread for good, marks profiling broken, and then
// runs the reporter it replaced.
void install_failure_hook();

[[noreturn]] void internal_failure(std::string message);

// For checks that must stop the process (self-checks of exported functions).
[[noreturn]] void fatal_failure(std::string message);

}  // namespace corvelant

#define CORVELANT_ASSERT(condition, message)         \
  do {                                               \
    if (!(condition)) ::corvelant::internal_failure(message); \
  } while (0)
