#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memtrack/output_sink.h"

// The parts of a job that ran on a cluster's workers: each worker's own
// report files, received by the program and merged into its report. They
// come from other processes, on other machines: everything is checked as
// it is read.
namespace corvelant::report {

struct ClusterPart {
  // name, address, host, pid, status, clock_offset_s, started: as the
  // program recorded them.
  nlohmann::json meta;
  std::map<std::string, std::string> files;  // report file name -> content
};

// A part from what the program received; throws std::invalid_argument for
// a description that is not one.
ClusterPart cluster_part(const std::string& meta_json, std::map<std::string, std::string> files);

// The folded lines of `file` (performance.prof, peak-memory.prof) of every
// part that has it, each under the frame that names its worker.
std::vector<std::string> cluster_lines(const std::vector<ClusterPart>& parts, const std::string& file);

// The most each worker held, added up (each at its own peak).
uint64_t cluster_peak_bytes(const std::vector<ClusterPart>& parts);

// One entry per worker for summary.json: name, host, address, status, CPU
// and wall seconds, own peak, clock offset, and the folder of its report.
nlohmann::ordered_json cluster_summary(const std::vector<ClusterPart>& parts);

// Adds each worker's processes, threads and memory over time to the job's
// timelines document, on the job's time axis: a worker's times are moved
// by when its part started (its clock corrected by the measured offset)
// against `job_started_s` (seconds since the epoch, this machine's clock).
// The memory totals and the peak become the cluster's, which is returned (0
// when nothing was merged).
uint64_t merge_cluster_timelines(nlohmann::ordered_json& document, const std::vector<ClusterPart>& parts,
                             double job_started_s);

// Each worker's report, under workers/<folder>/.
void add_cluster_files(const std::vector<ClusterPart>& parts, memtrack::OutputSink& sink);

}  // namespace corvelant::report
