#pragma once

// SIGTERM and SIGHUP end a job the way Ctrl-C does.
//
// Batch schedulers stop a job with SIGTERM and give it a grace period before
// SIGKILL. While the program leaves those signals at their default action,
// the top-level process catches them: a thread of the profiler's finishes
// the job (the report is written, its upload gets a short while), then the
// signal is raised again with its default action, so the process ends as it
// would have bare (status 143 or 129). A program that installs its own
// handler replaces this one, as it would the default.
namespace corvelant::job {

void finish_jobs_on_termination();

// After fork: the child is not the job's leader, and has no thread to act
// on the signal; it gets the default action back.
void forget_termination_handlers();

}  // namespace corvelant::job
