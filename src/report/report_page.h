#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/performance/report/timeline_element.h"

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
  std::string started;
  std::string finished;
  std::string command;
  std::string hostname;
  std::string python_version;
  std::string python_executable;
  std::string os;
  unsigned available_cpus = 1;
  std::vector<performance::TimelineHTMLElement> timelines;
  uint64_t timeline_point_ms = 0;  // what one timeline point stands for
  std::optional<std::string> memory_chart;  // the memory-over-time picture
  bool fork_used = false;
};

// Renders "index.html" from the page template compiled into the library.
std::string render_report_page(const ReportTemplate& values);

}  // namespace corvelant::report
