/*
 * Finishes the job on the ways out of the process and lets a recorded signal override the normal
 * ending. The two interpreter-exit entry points share one helper, which flushes Python's streams
 * before dying by a signal; the _exit, exec and C exit() path skips that flush. Exceptions from
 * finishing are swallowed, so a failed report cannot stop the process from ending.
 */
#include "src/job/process_end.h"

#include <cstdio>
#include <cstdlib>

#include "src/diagnostics/messages.h"
#include "src/diagnostics/profiling_broken.h"
#include "src/ipc/ipc_directory.h"
#include "src/job/current_job.h"
#include "src/job/termination.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/python/gil.h"
#include "src/python/interpreter_exit.h"
#include "src/python/snippet.h"

namespace corvelant::job {
namespace {

// Each stream has its own try, so a closed or None stdout does not keep stderr from being flushed.
constexpr const char* FLUSH_STANDARD_STREAMS = R"(
import sys
for stream in (sys.stdout, sys.stderr):
    try:
        stream.flush()
    except Exception:
        pass
)";

// What the program printed reaches its destination, as it would have had
// the program ended on its own.
void flush_standard_streams() {
  if (!python::python_is_running()) return;
  try {
    python::GilGuard gil;
    python::run_snippet(FLUSH_STANDARD_STREAMS);
  } catch (...) {
  }
}

void end_the_job_at_exit() {
  memory::NoTracking guard;
  const bool by_sigint = python::ends_by_sigint();
  {
    // Declared before the GIL release, so it is destroyed after it: SIGINT stays taken until the
    // release has been undone.
    InterruptsNoted noted;
    python::GilRelease release;
    try {
      finish_job();
    } catch (...) {
    }
  }
  if (by_sigint) python::end_by_sigint_when_done();  // the report's snippets reset it
  int signal = termination_signal();
  if (!signal && !by_sigint && python::take_pending_interrupt()) signal = SIGINT;
  if (signal) {
    flush_standard_streams();
    die_by(signal);
  }
}

}  // namespace

void finish_job_at_exit() {
  if (ProfilingBroken::is_broken()) return;
  end_the_job_at_exit();
}

void finish_open_job_at_exit() {
  if (ProfilingBroken::is_broken()) return;
  std::shared_ptr<CurrentJob> open;
  {
    std::lock_guard lock(job_session().mutex);
    open = job_session().job;
  }
  if (open) {
    messages::say("=Corvelant= Job '" + open->job_id().value_or("Not set") +
                  "' was still running when the program ended; finishing it now.");
  }
  // Drops this extra reference first, so it does not keep the job alive past its finish.
  open.reset();
  end_the_job_at_exit();
}

void finish_job_before_exit() noexcept {
  // First, and allocation-free: a vforked child shares this memory.
  if (!ipc::is_owner_process() || ProfilingBroken::is_broken()) return;
  try {
    memory::NoTracking guard;
    if (!has_job_or_report()) return;
    python::GilRelease release;
    finish_job();
  } catch (...) {
  }
  if (int signal = termination_signal()) die_by(signal);
}

}  // namespace corvelant::job

namespace corvelant::job {

// The flag is set only when atexit accepts the handler, so a later call tries again after a
// failure. A forked child inherits the handler, where the owner check makes it do nothing.
void finish_job_on_c_exit() {
  static bool registered = false;
  if (!registered) registered = std::atexit([] { finish_job_before_exit(); }) == 0;
}

}  // namespace corvelant::job
