#include "src/job/termination.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "src/ipc/ipc_directory.h"
#include "src/job/current_job.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/util/thread.h"

namespace corvelant::job {
namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGHUP};

std::atomic<int> WAKE_FD{-1};
std::atomic<int> RECEIVED{0};

void on_termination(int signal) {
  int expected = 0;
  if (!RECEIVED.compare_exchange_strong(expected, signal)) return;  // already on its way out
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(WAKE_FD.load(), &one, sizeof one);
}

bool is_ours(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == &on_termination;
}

void end_by(int signal) {
  const char* name = signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  std::fprintf(stderr, "=Corvelant= %s received: writing the report before exiting\n", name);
  std::fflush(stderr);
  try {
    finish_job_before_termination();
  } catch (...) {
  }
  ipc::remove_owned_ipc_directory();  // exit handlers will not run
  std::signal(signal, SIG_DFL);
  ::kill(::getpid(), signal);
}

}  // namespace

void finish_jobs_on_termination() {
  if (WAKE_FD.load() >= 0) return;
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return;
  WAKE_FD.store(fd);
  spawn_detached("corvelant-term", [fd] {
    memory::NoTracking guard;
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0) {
    }
    end_by(RECEIVED.load());
  });
  for (int signal : SIGNALS) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO)) {
      continue;  // ignored, or handled by the program: left as it is
    }
    struct sigaction action {};
    action.sa_handler = &on_termination;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

void forget_termination_handlers() {
  for (int signal : SIGNALS) {
    if (is_ours(signal)) std::signal(signal, SIG_DFL);
  }
  WAKE_FD.store(-1);
}

}  // namespace corvelant::job
