/*
 * Picks out the report files kept for the terminal summary, by exact path.
 */
#include "src/report/summary_inputs.h"

namespace corvelant::report {

bool is_summary_input(std::string_view path) {
  return path == "summary.json" || path == "performance.prof" || path == "peak-memory.prof";
}

}  // namespace corvelant::report
