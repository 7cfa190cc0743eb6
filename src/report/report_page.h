#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/performance/report/timeline_element.h"

namespace corvelant::report {

// The links the page gives: this project's documentation, its support
// address, and the package index entry the page checks its version against.
inline constexpr const char* DOCS_URL = "https://github.com/corvelant/corvelant/blob/main/docs/";
inline constexpr const char* SUPPORT_EMAIL = "support@corvelant.dev";
inline constexpr const char* PACKAGE_INDEX_URL = "https://pypi.org/pypi/corvelant/json";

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
  std::string os;
  unsigned available_cpus = 1;
  std::vector<performance::TimelineHTMLElement> timelines;
  uint64_t timeline_point_ms = 0;  // what one timeline point stands for
  bool fork_used = false;
};

// Renders "index.html" from the page template compiled into the library.
std::string render_report_page(const ReportTemplate& values);

}  // namespace corvelant::report
