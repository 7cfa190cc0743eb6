#include "src/report/summary_inputs.h"

namespace corvelant::report {

bool is_summary_input(std::string_view path) {
  if (path == "summary.json" || path == "performance.prof" || path == "peak-memory.prof") return true;
  return path.starts_with("performance/nativethreads-") && path.ends_with(".json");
}

}  // namespace corvelant::report
