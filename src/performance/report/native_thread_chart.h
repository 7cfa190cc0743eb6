#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/performance/records.h"
#include "src/performance/timeline/job_samples.h"

namespace corvelant::performance {

// The chart of one shared library's threads in one process: how many were
// on the CPU, waiting, in uninterruptible wait or otherwise, per point.
class NativeThreadStatusCountTimeline {
 public:
  // An internal failure when there are no points. `times` says when each
  // point was taken, on a job of `duration_us`.
  NativeThreadStatusCountTimeline(const std::vector<ThreadStatusCounts>& points, const std::vector<PointTime>& times,
                                  uint64_t duration_us, std::string shared_library);

  // False when every status list is empty or sums to exactly zero.
  bool has_data() const;
  // Errors carry the step that failed: "Failed to create grid", "Failed to
  // draw mesh", "Failed to draw series", "Failed to draw SVG labels",
  // "Failed to present SVG".
  std::string to_svg() const;
  // One line of compact JSON with the keys in a fixed order.
  std::string to_json() const;

  uint32_t max_threads() const { return max_threads_; }
  const std::string& shared_library() const { return shared_library_; }

 private:
  uint32_t max_threads_ = 0;
  std::array<std::optional<std::vector<float>>, THREAD_STATUS_COUNT> status_counts_;
  uint32_t num_samples_ = 0;
  std::vector<double> times_ms_;
  double duration_ms_ = 0;
  std::string shared_library_;
};

}  // namespace corvelant::performance
