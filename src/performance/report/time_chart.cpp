/*
 * Supplies the axes, the labels and the final SVG adjustment for charts on the shared time scale.
 * The width and side margins are those of the time geometry, so the plot covers the same stretch
 * as the thread timelines.
 */
#include "src/performance/report/time_chart.h"

#include "memtrack/util/replace_all.h"
#include "src/performance/report/time_axis.h"
#include "src/performance/report/time_geometry.h"

namespace corvelant::performance {
namespace {
constexpr unsigned TIME_LABELS = 10;
}  // namespace

render::linechart::Axes time_chart_axes(double duration_ms, double y_max) {
  render::linechart::Axes axes;
  axes.width = TIME_IMAGE_WIDTH;
  axes.height = 288;
  axes.label_area_left = TIME_AREA_LEFT;
  axes.margin_left = 0;
  axes.margin_right = TIME_AREA_RIGHT;
  axes.margin_top = 26;     // the legend's row
  axes.margin_bottom = 24;  // the time labels
  axes.x_min = 0;
  axes.x_max = duration_ms;
  axes.y_min = 0;
  axes.y_max = y_max;
  return axes;
}

render::linechart::Mesh time_chart_mesh(double duration_ms, std::string y_description, size_t y_labels) {
  render::linechart::Mesh mesh;
  mesh.vertical_lines = false;
  mesh.y_description = std::move(y_description);
  mesh.y_labels = y_labels;
  mesh.label_font = "monospace";
  mesh.label_font_size = 13;
  for (unsigned i = 0; i <= TIME_LABELS; ++i) {
    // Eleven evenly spaced labels, both ends included: over 2,000 ms they stand at 0, 200, 400 and
    // on to 2,000.
    double at = duration_ms * i / TIME_LABELS;
    mesh.x_labels.emplace_back(at, elapsed_ms_to_string(static_cast<uint64_t>(at), static_cast<uint64_t>(duration_ms)));
  }
  return mesh;
}

std::string present_time_chart(render::linechart::LineChart& chart) {
  std::string svg = chart.present();
  // Without a fixed width and aspect ratio the picture can stretch sideways alone. The searched
  // text must match the renderer's output exactly, spaces included, or the width stays.
  memtrack::replace_all(svg, " width=\"" + std::to_string(TIME_IMAGE_WIDTH) + "\" ", "  preserveAspectRatio=\"none\" ");
  return svg;
}

}  // namespace corvelant::performance
