#pragma once

// The ways the job's process ends, each with the job's report written first.
namespace corvelant::job {

// The interpreter is exiting (an atexit callback, on the main thread with
// the GIL held): finishes the job, or waits for the report already on its
// way. Nothing of the program's can interrupt the report; a signal that
// arrived meanwhile ends the process by that signal once it is written and
// the program's output is flushed.
void finish_job_at_exit();
// The same in multiple-jobs mode, for a job the program left running.
void finish_open_job_at_exit();

// The process ends or replaces its image without exit handlers (_exit,
// exec): the report of the work so far is written first. Only in the job's
// own process; elsewhere (a forked or vforked child) nothing happens. Any
// thread, with or without the GIL.
void finish_job_before_exit() noexcept;

// The same when C code calls exit() while the interpreter runs (after a
// normal interpreter exit the job has ended already and this does nothing).
void finish_job_on_c_exit();

}  // namespace corvelant::job
