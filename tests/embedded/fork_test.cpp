#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/fork/fork_handlers.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"

namespace {

using namespace corvelant;

// A fork made from C code runs no Python before-fork hook, yet the child may
// run Python before it execs, and a sampled allocation then registers functions.
// The parent's state sender may have been locked by one of its threads at
// the fork, so the child must not reach it: it must start with a sender
// that was never started, and register without blocking.
TEST(ForkFromC, ChildExpectedToExecForgetsTheParentsProfiler) {
  ASSERT_TRUE(memory::update_state().is_tracking());
  fork::register_after_fork_handlers();

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    char verdict = 'y';
    if (memory::update_state().is_tracking()) verdict = 't';
    if (memory::thread_state_detail::THREAD_STATE != 0) verdict = 's';
    memory::update_state().register_function(memtrack::FunctionId::of(42), "job.py", "load", Linetable{});
    [[maybe_unused]] auto n = ::write(pipe_fds[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pollfd readable{pipe_fds[0], POLLIN, 0};
  char verdict = 'h';  // hung
  if (::poll(&readable, 1, 10'000) == 1 && ::read(pipe_fds[0], &verdict, 1) != 1) verdict = 'x';
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(verdict, 'y') << "t: still tracking, s: thread still tracked, h: hung, x: died";
  EXPECT_TRUE(memory::update_state().is_tracking());
}

}  // namespace
