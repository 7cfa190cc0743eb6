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
// it is read, once, here.
namespace corvelant::report {

struct ClusterPart {
  // As the program recorded them, cleaned of anything that would split a
  // folded stack or a line.
  std::string name, host, address, status;
  double clock_offset_s = 0;  // the worker's clock minus the program's
  double started_s = -1;      // when the worker's part started, its clock; < 0 unknown
  std::map<std::string, std::string> files;  // report file name -> content, known names only
  nlohmann::json summary = nlohmann::json::object();  // its summary.json, or empty
};

// A part from what the program received; throws std::invalid_argument for
// a description that is not one.
ClusterPart cluster_part(const std::string& meta_json, std::map<std::string, std::string> files);

// "Dask worker NAME on HOST": the frame the worker's stacks go under.
std::string worker_frame(const ClusterPart& part);

// The folded lines of `file` (performance.prof, peak-memory.prof) of every
// part that has it, each under the frame that names its worker.
std::vector<std::string> cluster_lines(const std::vector<ClusterPart>& parts, const std::string& file);

// The most each worker held, added up (each at its own peak).
uint64_t cluster_peak_bytes(const std::vector<ClusterPart>& parts);

// One entry per worker for summary.json: name, host, address, status, CPU
// and wall seconds, own peak, clock offset, and the folder of its report.
nlohmann::ordered_json cluster_summary(const std::vector<ClusterPart>& parts);

// Each worker's report, under workers/<folder>/.
void add_cluster_files(const std::vector<ClusterPart>& parts, memtrack::OutputSink& sink);

}  // namespace corvelant::report
