#pragma once

// Turning a child forked without exec into a profiled child of the job.
//
// Python's os.fork runs the "before" hooks registered with
// os.register_at_fork in the forking thread; a fork made from C code to
// exec does not. The C library's after-fork handler in the child resets
// every inherited per-thread and process-wide value; when the hook marked
// the thread, it then initialises the profiler afresh as a child process.
namespace corvelant::fork {

// Marks the calling thread: its next fork is not followed by exec.
void before_fork_without_execve();

// Registers the Python before-fork hook and the C library's after-fork
// handlers. Needs the interpreter. Throws Error when the hook's snippet
// raises.
void register_fork_handlers();

// The C library's after-fork handlers alone.
void register_after_fork_handlers();

}  // namespace corvelant::fork
