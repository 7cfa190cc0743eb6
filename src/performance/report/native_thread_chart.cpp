/*
 * Holds the per-status thread counts of one native pool and renders them as an SVG chart or as
 * JSON. The constructor does all the arithmetic: it places the points in time, finds the highest
 * thread total and splits the points into one series per status. A status that sums to zero is
 * left unset, and the output methods rely on that to tell what there is to show. Nothing changes
 * after construction, so they can be called in any order.
 */
#include "src/performance/report/native_thread_chart.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "render/linechart/linechart.h"
#include "src/diagnostics/failure.h"
#include "src/performance/report/time_chart.h"
#include "src/util/error.h"

namespace corvelant::performance {
namespace {

// Keys in insertion order, floats as the shortest text that reads back as
// the same 32-bit value.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  float>;

// Indexed by the numeric value of ThreadStatus, so the order here must follow the enumeration.
constexpr const char* STATUS_KEYS[] = {"Running", "Waiting", "Uninterruptible", "Other", "WaitingForCpu"};
// Darker shades of the timelines' CPU and Waiting colours: lines need more
// contrast than filled boxes.
constexpr render::linechart::Rgb RUNNING_COLOR{64, 64, 224};
constexpr render::linechart::Rgb WAITING_COLOR{232, 120, 16};
constexpr render::linechart::Rgb WAITING_FOR_CPU_COLOR{200, 40, 120};

// Runs one drawing step; a standard exception comes out as an Error that names the step and
// carries the original text as its cause.
template <typename F>
void step(const char* context, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    throw Error(context, Error(e.what()));
  }
}

}  // namespace

NativeThreadStatusCountTimeline::NativeThreadStatusCountTimeline(const std::vector<ThreadStatusCounts>& points,
                                                                 const std::vector<PointTime>& times,
                                                                 uint64_t duration_us, std::string shared_library)
    : num_samples_(static_cast<uint32_t>(points.size())),
      duration_ms_(static_cast<double>(duration_us) / 1000),
      shared_library_(std::move(shared_library)) {
  CORVELANT_ASSERT(!points.empty(), "assertion failed: a native-thread timeline has at least one point");
  for (size_t i = 0; i < points.size(); ++i) {
    // Without times the points are spread evenly.
    times_ms_.push_back(i < times.size() ? static_cast<double>(times[i].center_us()) / 1000 : static_cast<double>(i));
  }
  // With no times at all the points sit at 0, 1, 2 and so on, so the axis ends at the last index:
  // four points span 0 to 3.
  if (times.size() < points.size()) duration_ms_ = static_cast<double>(points.size() - 1);
  double most = 0;
  for (const auto& counts : points) {
    // Counts can be fractions, so each point's total is rounded up before comparing: 1.5 running
    // and 0.7 waiting make 2.2, which counts as 3 threads.
    float sum = 0;
    for (float c : counts) sum += c;
    most = std::max(most, static_cast<double>(std::ceil(sum)));
  }
  // Clamped before the cast, because converting a double beyond the integer's range is undefined
  // behaviour.
  max_threads_ = static_cast<uint32_t>(std::min<double>(most, std::numeric_limits<uint32_t>::max()));
  for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    std::vector<float> series;
    double sum = 0;
    for (const auto& counts : points) {
      series.push_back(counts[s]);
      sum += counts[s];
    }
    // An all-zero status stays unset, so the chart draws no flat line for it and the legend is not
    // given its label.
    if (sum != 0) status_counts_[s] = std::move(series);
  }
}

bool NativeThreadStatusCountTimeline::has_data() const {
  for (const auto& series : status_counts_) {
    if (series) return true;
  }
  return false;
}

std::string NativeThreadStatusCountTimeline::to_svg() const {
  render::linechart::LineChart chart;
  // One more than the highest total leaves room above the lines.
  step("Failed to create grid", [&] { chart.create_grid(time_chart_axes(duration_ms_, max_threads_ + 1.0)); });
  step("Failed to draw mesh", [&] { chart.draw_mesh(time_chart_mesh(duration_ms_, "# threads", max_threads_)); });
  step("Failed to draw series", [&] {
    for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
      if (!status_counts_[s]) continue;
      render::linechart::Series series;
      auto status = static_cast<ThreadStatus>(s);
      series.label = std::string(display_text(status));
      // Running and waiting for a CPU have colours of their own; the remaining statuses share one
      // and differ by label.
      series.color = status == ThreadStatus::Running         ? RUNNING_COLOR
                     : status == ThreadStatus::WaitingForCpu ? WAITING_FOR_CPU_COLOR
                                                             : WAITING_COLOR;
      series.stroke_width = 2.5;
      for (size_t i = 0; i < status_counts_[s]->size(); ++i) {
        series.points.emplace_back(times_ms_[i], (*status_counts_[s])[i]);
      }
      chart.draw_series(series);
    }
  });
  step("Failed to draw SVG labels", [&] { chart.draw_legend(); });
  std::string svg;
  step("Failed to present SVG", [&] { svg = present_time_chart(chart); });
  return svg;
}

std::string NativeThreadStatusCountTimeline::to_json() const {
  Json document = Json::object();
  document["max_threads"] = max_threads_;
  Json counts = Json::object();
  for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    // A status without data keeps its key with a null value, so a reader finds the same keys in
    // every document.
    counts[STATUS_KEYS[s]] = status_counts_[s] ? Json(*status_counts_[s]) : Json(nullptr);
  }
  document["status_counts"] = std::move(counts);
  document["num_samples"] = num_samples_;
  document["shared_library"] = shared_library_;
  document["times_ms"] = times_ms_;
  return document.dump();
}

}  // namespace corvelant::performance
