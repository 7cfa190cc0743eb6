#pragma once

// CPU time the kernel counted for this process and the children it has
// waited for: what `time` reports, the profiler's own share included. Both
// counts survive exec, so a job measures from its own start.
namespace corvelant::job {

double process_cpu_seconds();

}  // namespace corvelant::job
