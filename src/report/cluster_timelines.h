#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/report/cluster_parts.h"

namespace corvelant::report {

// Adds each worker's processes, threads and memory over time to the job's
// timelines document, on the job's time axis: a worker's times are moved
// by when its part started (its clock corrected by the measured offset)
// against `job_started_s` (seconds since the epoch, this machine's clock).
// The memory totals and the peak become the cluster's, which is returned (0
// when nothing was merged). A part whose timelines do not hold together is
// left to its own report.
uint64_t merge_cluster_timelines(nlohmann::ordered_json& document, const std::vector<ClusterPart>& parts,
                                 double job_started_s);

}  // namespace corvelant::report
