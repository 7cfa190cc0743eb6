#pragma once

#include <csignal>

#include "src/util/signals.h"

// A job ends with its report written however the process is ended: by
// SIGTERM or SIGHUP at any moment, by Ctrl-C, or by the program's own exit.
//
// Batch schedulers stop a job with SIGTERM and give it a grace period before
// SIGKILL. While the program leaves SIGTERM and SIGHUP at their default
// action, the top-level process catches them: a thread of the profiler's
// finishes the job while the program's Python code stands still (the report
// is written, its upload gets a short while), then the signal is raised again
// with its default action, so the process ends as it would have bare (status
// 143 or 129). A program that installs its own handler replaces this one, as
// it would the default.
//
// Once the report has begun, nothing of the program's can interrupt it: a
// signal that arrives meanwhile only decides how the process ends, after the
// report.
namespace corvelant::job {

void finish_jobs_on_termination();

// After fork: the child is not the job's leader, and has no thread to act
// on the signal; it gets the default action back.
void forget_termination_handlers();

// The first of SIGTERM and SIGHUP received, or SIGINT noted while the job
// ended at exit; 0 when none.
int termination_signal() noexcept;

// Ends the process as the signal's default action does, at once, from any
// thread, whatever the program blocks or handles.
[[noreturn]] void die_by(int signal) noexcept;

// Held by the thread that ends the job at exit: Ctrl-C no longer raises
// KeyboardInterrupt in Python code that runs the report; it skips the
// upload, and the process ends by SIGINT once the report is written.
class InterruptsNoted {
 public:
  InterruptsNoted() noexcept;
  InterruptsNoted(const InterruptsNoted&) = delete;
  InterruptsNoted& operator=(const InterruptsNoted&) = delete;

  // Whether Ctrl-C was pressed while this was held.
  static bool interrupted() noexcept;
  // True once for each Ctrl-C since the last call.
  static bool take_new_interrupt() noexcept;

 private:
  SigintTaken sigint_;
};

}  // namespace corvelant::job
