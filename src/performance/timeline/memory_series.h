#pragma once

#include <algorithm>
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
  uint64_t at_us = 0;  // between the sample before and the one by which the tracker had reached it
};

class MemorySeries {
 public:
  static constexpr size_t MAX_POINTS = 2000;

  // `point`, and the tracker's peak as read with it (with what each process
  // held at that moment): a higher one than before happened since the
  // previous point, and goes on the series as a point of its own (midway,
  // when it is above what is held now), so the peak lies on the line that
  // is drawn and each process's line meets it with its own share.
  void add(MemoryPoint point, std::optional<uint64_t> peak_so_far = std::nullopt,
           const std::vector<std::pair<uint64_t, uint64_t>>& peak_by_process = {}) {
    if (peak_so_far && (!peak_ || *peak_so_far > peak_->bytes)) {
      if (*peak_so_far > point.tracked && !points_.empty() && points_.back().at_us < point.at_us) {
        MemoryPoint top = point;
        top.at_us = points_.back().at_us + (point.at_us - points_.back().at_us) / 2;
        top.tracked = *peak_so_far;
        take_shares_at_peak(top, peak_by_process);
        peak_ = MemoryPeak{*peak_so_far, top.at_us};
        push(std::move(top));
      } else {
        peak_ = MemoryPeak{*peak_so_far, point.at_us};
        if (*peak_so_far > point.tracked) {
          point.tracked = *peak_so_far;
          take_shares_at_peak(point, peak_by_process);
        }
      }
    }
    push(std::move(point));
  }

  const std::vector<MemoryPoint>& points() const { return points_; }
  const std::optional<MemoryPeak>& peak() const { return peak_; }

 private:
  // The processes' tracked bytes at the peak, in place of those read later.
  // A process that ended since shows the resident bytes it was last seen
  // with: it was alive at the peak.
  void take_shares_at_peak(MemoryPoint& point, const std::vector<std::pair<uint64_t, uint64_t>>& shares) const {
    if (shares.empty()) return;
    for (auto& [pid, memory] : point.processes) memory.tracked = 0;
    for (const auto& [pid, bytes] : shares) {
      auto [it, absent] = point.processes.try_emplace(pid);
      it->second.tracked = bytes;
      if (!absent || points_.empty()) continue;
      auto before = points_.back().processes.find(pid);
      if (before == points_.back().processes.end()) continue;
      it->second.resident = before->second.resident;
      point.resident += before->second.resident;
    }
  }

  void push(MemoryPoint point) {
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

  std::vector<MemoryPoint> points_;
  std::optional<MemoryPeak> peak_;
};

}  // namespace corvelant::performance
