#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/report/summary_tables.h"

namespace corvelant::report {

// Where an opened page asks for the latest version ({"info": {"version":
// ...}}); empty for none. Reports are private, so a build names one only on
// purpose.
#ifndef CORVELANT_VERSION_CHECK_URL
#define CORVELANT_VERSION_CHECK_URL ""
#endif
inline constexpr const char* VERSION_CHECK_URL = CORVELANT_VERSION_CHECK_URL;

// The values the report page shows; every one is HTML-escaped when
// inserted.
struct ReportTemplate {
  std::string version;
  std::string job_id;
  std::string job_name;  // the job's id, else what it ran
  std::string started;
  std::string finished;
  std::string command;
  std::string hostname;
  std::string python_version;
  std::string python_executable;
  std::string os;
  unsigned available_cpus = 1;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  uint64_t peak_bytes = 0;
  uint64_t reserved_bytes = 0;  // mapped by buffer pools, not counted
  SummaryTables tables;
  uint64_t timeline_point_ms = 0;  // what one timeline point stands for
  bool fork_used = false;
  // Python threads' samples, and those whose stack could not be read.
  uint64_t python_thread_samples = 0;
  uint64_t stacks_not_captured = 0;
  // A cluster's workers, as summary.json lists them; null for none.
  nlohmann::ordered_json workers;
};

// Renders "index.html" from the page template compiled into the library.
std::string render_report_page(const ReportTemplate& values);

// The page's script ("report-view.js"): the timelines and the flame graphs'
// loading and readouts.
const char* report_view_script();

}  // namespace corvelant::report
