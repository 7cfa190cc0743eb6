#pragma once

#include <chrono>
#include <string>

#include "memtrack/output_sink.h"
#include "src/memory/api/tracker_state.h"
#include "src/performance/sampler.h"
#include "src/report/cluster_parts.h"

namespace corvelant::report {

// Writes a finished job's report into `sink`: the memory files, the
// performance files, "summary.json", then "index.html". Runs on the memory state thread,
// after the job's sampler stopped. The job ran from `started` to `ended`,
// for `cpu_seconds` of CPU time as the kernel counted it; `cluster_parts`
// are its workers' parts on a cluster. Throws the first error; files added
// before it stay in the sink.
void write_report(memory::TrackerState& state, performance::PerformanceTracker& performance,
                  memtrack::OutputSink& sink, const std::string& job_id, const std::string& command,
                  std::chrono::system_clock::time_point started, std::chrono::system_clock::time_point ended,
                  double cpu_seconds, const std::vector<ClusterPart>& cluster_parts = {});

}  // namespace corvelant::report
