#include "src/job/limit_exit_status.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace corvelant::job {
namespace {

std::atomic<int> failing_status{0};

// glibc's on_exit hands the handler the status the process is exiting
// with, which atexit cannot see. Python has flushed and finalised by now.
void replace_a_zero_status(int status, void*) {
  if (status != 0) return;
  std::fflush(nullptr);
  ::_exit(failing_status.load());
}

}  // namespace

void fail_a_successful_exit(int status) noexcept {
  if (status == 0) return;
  int none = 0;
  if (failing_status.compare_exchange_strong(none, status)) ::on_exit(&replace_a_zero_status, nullptr);
}

}  // namespace corvelant::job
