#include "src/performance/report/native_thread_chart.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "render/linechart/linechart.h"
#include "src/diagnostics/failure.h"
#include "src/performance/report/time_axis.h"
#include "src/performance/report/time_geometry.h"
#include "src/util/error.h"

namespace corvelant::performance {
namespace {

// Keys in insertion order, floats as the shortest text that reads back as
// the same 32-bit value.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  float>;

constexpr const char* STATUS_KEYS[] = {"Running", "Waiting", "Uninterruptible", "Other"};
// Darker shades of the timelines' CPU and Waiting colours: lines need more
// contrast than filled boxes.
constexpr render::linechart::Rgb RUNNING_COLOR{64, 64, 224};
constexpr render::linechart::Rgb WAITING_COLOR{232, 120, 16};
constexpr unsigned TIME_LABELS = 10;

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
  if (times.size() < points.size()) duration_ms_ = static_cast<double>(points.size() - 1);
  double most = 0;
  for (const auto& counts : points) {
    float sum = 0;
    for (float c : counts) sum += c;
    most = std::max(most, static_cast<double>(std::ceil(sum)));
  }
  max_threads_ = static_cast<uint32_t>(std::min<double>(most, std::numeric_limits<uint32_t>::max()));
  for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    std::vector<float> series;
    double sum = 0;
    for (const auto& counts : points) {
      series.push_back(counts[s]);
      sum += counts[s];
    }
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
  step("Failed to create grid", [&] {
    render::linechart::Axes axes;
    axes.width = TIME_IMAGE_WIDTH;
    axes.height = 288;
    axes.label_area_left = TIME_AREA_LEFT;
    axes.margin_left = 0;
    axes.margin_right = TIME_AREA_RIGHT;
    axes.margin_top = 26;     // the legend's row
    axes.margin_bottom = 24;  // the time labels
    axes.x_min = 0;
    axes.x_max = duration_ms_;
    axes.y_min = 0;
    axes.y_max = max_threads_ + 1.0;
    chart.create_grid(axes);
  });
  step("Failed to draw mesh", [&] {
    render::linechart::Mesh mesh;
    mesh.vertical_lines = false;
    mesh.y_description = "# threads";
    mesh.y_labels = max_threads_;
    mesh.label_font = "monospace";
    mesh.label_font_size = 13;
    for (unsigned i = 0; i <= TIME_LABELS; ++i) {
      double at = duration_ms_ * i / TIME_LABELS;
      mesh.x_labels.emplace_back(at, elapsed_ms_to_string(static_cast<uint64_t>(at), static_cast<uint64_t>(duration_ms_)));
    }
    chart.draw_mesh(mesh);
  });
  step("Failed to draw series", [&] {
    for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
      if (!status_counts_[s]) continue;
      render::linechart::Series series;
      auto status = static_cast<ThreadStatus>(s);
      series.label = std::string(display_text(status));
      series.color = status == ThreadStatus::Running ? RUNNING_COLOR : WAITING_COLOR;
      series.stroke_width = 2.5;
      for (size_t i = 0; i < status_counts_[s]->size(); ++i) {
        series.points.emplace_back(times_ms_[i], (*status_counts_[s])[i]);
      }
      chart.draw_series(series);
    }
  });
  step("Failed to draw SVG labels", [&] { chart.draw_legend(); });
  std::string svg;
  step("Failed to present SVG", [&] { svg = chart.present(); });
  return svg;
}

std::string NativeThreadStatusCountTimeline::to_json() const {
  Json document = Json::object();
  document["max_threads"] = max_threads_;
  Json counts = Json::object();
  for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    counts[STATUS_KEYS[s]] = status_counts_[s] ? Json(*status_counts_[s]) : Json(nullptr);
  }
  document["status_counts"] = std::move(counts);
  document["num_samples"] = num_samples_;
  document["shared_library"] = shared_library_;
  document["times_ms"] = times_ms_;
  return document.dump();
}

}  // namespace corvelant::performance
