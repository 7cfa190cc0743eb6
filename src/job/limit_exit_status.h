#pragma once

// A run held to limits (`corvelant run --max-peak ...`) that broke one ends
// with a failing status once everything else is done, unless the program
// failed by itself.
namespace corvelant::job {

// From the end of a job that broke its limits: when the process later exits
// with status 0, it exits with `status` instead (the program's output and
// the C library's buffers flushed). Any later call keeps the first status.
void fail_a_successful_exit(int status) noexcept;

}  // namespace corvelant::job
