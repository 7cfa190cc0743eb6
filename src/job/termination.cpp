#include "src/job/termination.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "src/diagnostics/messages.h"
#include "src/ipc/ipc_directory.h"
#include "src/job/current_job.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/util/thread.h"

namespace corvelant::job {
namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGHUP};
// Signals whose default action ends the process at once, with no report:
// the job's IPC directory is removed on the way out, the ending unchanged.
constexpr int ABRUPT_SIGNALS[] = {SIGALRM, SIGPROF, SIGVTALRM, SIGUSR1, SIGUSR2, SIGQUIT, SIGXCPU, SIGXFSZ,
                                  SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,    SIGILL};

// No descriptor: the program may close any of them. A semaphore's post is
// safe in a signal handler.
sem_t WAKE;
std::atomic<bool> WATCHING{false};
std::atomic<int> RECEIVED{0};
std::atomic<bool> INTERRUPTED{false};
std::atomic<bool> NEW_INTERRUPT{false};

// The process the handlers were installed for. A child forked from it
// keeps them until its own start forgets them, and a signal in between (a
// pool terminating a worker it has just forked) must end the child as the
// default action would, not wake a thread the child does not have.
std::atomic<pid_t> HANDLING_PROCESS{0};

void act_as_default(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::syscall(SYS_tgkill, ::syscall(SYS_getpid), ::syscall(SYS_gettid), signal);
}

void on_termination(int signal) {
  // getpid through the system call: the C library's may be mid-update in a
  // child this early.
  if (static_cast<pid_t>(::syscall(SYS_getpid)) != HANDLING_PROCESS.load()) return act_as_default(signal);
  int expected = 0;
  if (!RECEIVED.compare_exchange_strong(expected, signal)) return;  // already on its way out
  if (WATCHING.load()) sem_post(&WAKE);
}

void on_interrupt(int) {
  INTERRUPTED.store(true);
  NEW_INTERRUPT.store(true);
}

void on_abrupt_ending(int signal) { die_by(signal); }

bool is_ours(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 &&
         (current.sa_handler == &on_termination || current.sa_handler == &on_abrupt_ending);
}

// Installs `handler` for `signal` where the program left the default.
void handle_if_default(int signal, void (*handler)(int)) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
      (current.sa_flags & SA_SIGINFO)) {
    return;  // ignored, or handled by the program: left as it is
  }
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void announce(int signal) {
  messages::say(signal == SIGTERM ? "=Corvelant= SIGTERM received: writing the report before exiting"
                                  : "=Corvelant= SIGHUP received: writing the report before exiting");
}

void end_by(int signal) {
  if (has_job_or_report()) announce(signal);
  ReportOnTheWay report = ReportOnTheWay::None;
  try {
    report = finish_job_before_termination();
  } catch (...) {
  }
  // A report another thread wrote: that thread ends the process as soon as
  // it has flushed what the program printed; this is the safety net.
  if (report == ReportOnTheWay::WrittenElsewhere) std::this_thread::sleep_for(std::chrono::seconds(1));
  die_by(signal);
}

}  // namespace

int termination_signal() noexcept {
  if (int signal = RECEIVED.load()) return signal;
  return INTERRUPTED.load() ? SIGINT : 0;
}

void die_by(int signal) noexcept {
  ipc::remove_owned_ipc_directory();  // exit handlers will not run
  act_as_default(signal);
  // Not reached: the signal's default action ends the process.
  for (;;) ::syscall(SYS_exit_group, 128 + signal);
}

void finish_jobs_on_termination() {
  if (WATCHING.exchange(true)) return;
  HANDLING_PROCESS.store(static_cast<pid_t>(::syscall(SYS_getpid)));
  sem_init(&WAKE, 0, 0);
  try {
    spawn_detached("corvelant-term", [] {
      memory::NoTracking guard;
      while (sem_wait(&WAKE) != 0) {
      }
      end_by(RECEIVED.load());
    });
  } catch (...) {
    WATCHING.store(false);
    return;
  }
  for (int signal : SIGNALS) handle_if_default(signal, &on_termination);
  for (int signal : ABRUPT_SIGNALS) handle_if_default(signal, &on_abrupt_ending);
}

void forget_termination_handlers() {
  for (int signal : SIGNALS) {
    if (is_ours(signal)) std::signal(signal, SIG_DFL);
  }
  for (int signal : ABRUPT_SIGNALS) {
    if (is_ours(signal)) std::signal(signal, SIG_DFL);
  }
  WATCHING.store(false);
  RECEIVED.store(0);
  INTERRUPTED.store(false);
}

InterruptsNoted::InterruptsNoted() noexcept : sigint_(&on_interrupt) {}

bool InterruptsNoted::interrupted() noexcept { return INTERRUPTED.load(); }
bool InterruptsNoted::take_new_interrupt() noexcept { return NEW_INTERRUPT.exchange(false); }

}  // namespace corvelant::job
