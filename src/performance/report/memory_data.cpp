/*
 * Serialises the memory series to compact JSON. A first pass finds the span of points each process
 * covers; then the totals are written as parallel arrays, one entry per point, and each process's
 * values over its own span. Times are cut to whole milliseconds, and an empty series gives empty
 * arrays.
 */
#include "src/performance/report/memory_data.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvelant::performance {

bool has_memory_chart(const MemorySeries& series) { return !series.points().empty(); }

std::string memory_series_json(const MemorySeries& series, uint64_t duration_us) {
  using Json = nlohmann::ordered_json;
  const auto& points = series.points();
  Json times = Json::array(), tracked = Json::array(), resident = Json::array();
  // Each process over the points from its first to its last, so a job of
  // many short-lived processes stays as small as its busiest moment allows.
  struct Span {
    size_t first = 0, last = 0;
  };
  std::map<uint64_t, Span> spans;
  for (size_t i = 0; i < points.size(); ++i) {
    for (const auto& [pid, memory] : points[i].processes) {
      // A new process starts with both ends at i; a known one keeps its first point.
      auto [it, inserted] = spans.try_emplace(pid, Span{i, i});
      it->second.last = i;
    }
  }
  for (const auto& p : points) {
    times.push_back(p.at_us / 1000);
    tracked.push_back(p.tracked);
    resident.push_back(p.resident);
  }
  Json document;
  document["duration_ms"] = duration_us / 1000;
  document["times_ms"] = std::move(times);
  document["tracked_bytes"] = std::move(tracked);
  document["resident_bytes"] = std::move(resident);
  Json by_process = Json::object();
  for (const auto& [pid, span] : spans) {
    Json own_tracked = Json::array(), own_resident = Json::array();
    // Both ends count, so a process seen at a single point has one value. Gaps in between are
    // filled with zeros to keep the positions aligned with the times.
    for (size_t i = span.first; i <= span.last; ++i) {
      auto it = points[i].processes.find(pid);
      own_tracked.push_back(it == points[i].processes.end() ? 0 : it->second.tracked);
      own_resident.push_back(it == points[i].processes.end() ? 0 : it->second.resident);
    }
    // Object keys must be text in JSON; timeline_document parses the pid back into a number.
    by_process[std::to_string(pid)] = {
        {"first_point", span.first}, {"tracked_bytes", std::move(own_tracked)}, {"resident_bytes", std::move(own_resident)}};
  }
  document["processes"] = std::move(by_process);
  if (const auto& peak = series.peak()) {
    document["peak"] = {{"bytes", peak->bytes}, {"at_ms", peak->at_us / 1000}};
  } else {
    document["peak"] = nullptr;
  }
  return document.dump();
}

}  // namespace corvelant::performance
