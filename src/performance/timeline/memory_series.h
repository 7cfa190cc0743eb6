#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// Memory over time: the job's tracked and resident bytes at each sample, in
// total and per process, kept to a bounded number of points. When full,
// neighbouring points merge into the one that held more, so the highs
// survive any length of job.
namespace corvelant::performance {

struct ProcessMemory {
  uint64_t tracked = 0;
  uint64_t resident = 0;
  friend bool operator==(const ProcessMemory&, const ProcessMemory&) = default;
};

struct MemoryPoint {
  uint64_t at_us = 0;  // since the job's sampling started
  uint64_t tracked = 0;
  uint64_t resident = 0;
  std::map<uint64_t, ProcessMemory> processes;  // by pid
};

struct MemoryPeak {
  uint64_t bytes = 0;
  uint64_t at_us = 0;  // the sample by which the tracker had reached it
};

class MemorySeries {
 public:
  static constexpr size_t MAX_POINTS = 2000;

  void add(MemoryPoint point) {
    points_.push_back(std::move(point));
    if (points_.size() < MAX_POINTS) return;
    std::vector<MemoryPoint> merged;
    merged.reserve(MAX_POINTS / 2 + 1);
    for (size_t i = 0; i < points_.size(); i += 2) {
      if (i + 1 == points_.size() || points_[i].tracked >= points_[i + 1].tracked) {
        merged.push_back(std::move(points_[i]));
      } else {
        merged.push_back(std::move(points_[i + 1]));
      }
    }
    points_ = std::move(merged);
  }

  // The tracker's peak as read at `at_us`: a higher one than before happened
  // since the previous reading.
  void note_peak(uint64_t bytes, uint64_t at_us) {
    if (!peak_ || bytes > peak_->bytes) peak_ = MemoryPeak{bytes, at_us};
  }

  const std::vector<MemoryPoint>& points() const { return points_; }
  const std::optional<MemoryPeak>& peak() const { return peak_; }

 private:
  std::vector<MemoryPoint> points_;
  std::optional<MemoryPeak> peak_;
};

}  // namespace corvelant::performance
