/*
 * Presents a job's memory over time, once as an SVG line chart and once as JSON. Both walk the
 * same points: the chart draws the totals and marks the peak, while the JSON also splits the
 * values by process. The chart takes its frame and time scale from the shared time chart helpers,
 * which keeps it aligned with the other timelines. Chart values are in MiB, JSON values in bytes.
 */
#include "src/performance/report/memory_chart.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/performance/report/time_axis.h"
#include "src/performance/report/time_chart.h"

namespace corvelant::performance {
namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr render::linechart::Rgb TRACKED_COLOR{200, 40, 30};
constexpr render::linechart::Rgb RESIDENT_COLOR{120, 120, 120};

double ms_of(uint64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

bool has_memory_chart(const MemorySeries& series) { return !series.points().empty(); }

std::string memory_chart_svg(const MemorySeries& series, uint64_t duration_us) {
  const auto& points = series.points();
  // Starting at 1 MiB keeps the value axis from having zero height when every point is zero.
  double top = 1;
  for (const auto& p : points) top = std::max({top, p.tracked / MIB, p.resident / MIB});
  // The peak is kept apart from the points and may lie above them all, so it has a say in the
  // height too.
  if (series.peak()) top = std::max(top, series.peak()->bytes / MIB);

  // At least 1 ms, so a job with no measured length still gets a time axis of some width.
  const double duration_ms = std::max(1.0, ms_of(duration_us));
  render::linechart::LineChart chart;
  // A tenth of headroom: a top of 200 MiB gives an axis up to 220.
  chart.create_grid(time_chart_axes(duration_ms, top * 1.1));
  chart.draw_mesh(time_chart_mesh(duration_ms, "MiB", 5));

  render::linechart::Series resident{"Resident (RSS)", RESIDENT_COLOR, 2, {}};
  render::linechart::Series tracked{"Tracked", TRACKED_COLOR, 2.5, {}};
  for (const auto& p : points) {
    resident.points.emplace_back(ms_of(p.at_us), p.resident / MIB);
    tracked.points.emplace_back(ms_of(p.at_us), p.tracked / MIB);
  }
  chart.draw_series(resident);
  chart.draw_series(tracked);
  if (const auto& peak = series.peak(); peak && peak->bytes > 0) {
    chart.draw_marker(ms_of(peak->at_us), peak->bytes / MIB,
                      fmt::format("peak {:.1f} MiB at {}", peak->bytes / MIB,
                                  elapsed_ms_to_string(peak->at_us / 1000, static_cast<uint64_t>(duration_ms))),
                      TRACKED_COLOR);
  }
  chart.draw_legend();
  return present_time_chart(chart);
}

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
      // For a process already known, try_emplace changes nothing, so first stays at its earliest
      // point and only last moves on.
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
    for (size_t i = span.first; i <= span.last; ++i) {
      // A process absent from a point inside its span gets zeros, so value k belongs to point
      // first_point + k. One seen only at points 2 and 4 yields three values, the middle one zero.
      auto it = points[i].processes.find(pid);
      own_tracked.push_back(it == points[i].processes.end() ? 0 : it->second.tracked);
      own_resident.push_back(it == points[i].processes.end() ? 0 : it->second.resident);
    }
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
