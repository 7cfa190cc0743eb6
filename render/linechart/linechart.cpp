/*
 * Draws a line chart by appending SVG elements to body_, which present() wraps in a document.
 * create_grid() has to succeed first, because the pixel mapping and the other steps read axes_.
 * Later elements paint over earlier ones, so the order of calls is also the stacking order: mesh,
 * then series, then markers. draw_series() collects the entries that draw_legend() prints, so the
 * legend comes after the series. The legend and the markers use the font of the last draw_mesh(),
 * or the defaults if there was none.
 */
#include "render/linechart/linechart.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "render/xml/escape.h"

namespace render::linechart {
namespace {

using xml::escaped;

// Two hex digits per channel, zero-padded: {255, 128, 0} becomes #ff8000.
std::string color(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

}  // namespace

// Maps linearly onto the plot's width without clamping, so a value outside the range lands outside
// the plot. With the default canvas the plot runs from 40 to 790, and x = 5 in a range of 0 to 10
// gives 40 + 0.5 * 750 = 415.
double LineChart::x_pixel(double x) const {
  double left = axes_.label_area_left + axes_.margin_left;
  double right = axes_.width - axes_.margin_right;
  // A range of a single x value would divide zero by zero; its points go to the left edge instead.
  if (axes_.x_max == axes_.x_min) return left;
  return left + (x - axes_.x_min) / (axes_.x_max - axes_.x_min) * (right - left);
}

// SVG's y grows downwards, so the value is measured up from the bottom edge. With the default axes
// (plot from 10 to 290, values 0 to 1), 0.25 gives 290 - 70 = 220. The division relies on
// create_grid() having refused an empty y range.
double LineChart::y_pixel(double y) const {
  double top = axes_.margin_top;
  double bottom = axes_.height - axes_.margin_bottom;
  return bottom - (y - axes_.y_min) / (axes_.y_max - axes_.y_min) * (bottom - top);
}

// Validates before it stores anything, so a call that throws leaves an earlier grid in force.
void LineChart::create_grid(const Axes& axes) {
  // The margins are summed rather than subtracted from the size: these fields are unsigned, and a
  // difference below zero would wrap to a huge number.
  if (axes.width == 0 || axes.height <= axes.margin_top + axes.margin_bottom ||
      axes.width <= axes.label_area_left + axes.margin_left + axes.margin_right) {
    throw ChartError("the canvas leaves no room for the plotting area");
  }
  // Written as negated comparisons because a comparison with NaN is false, so a NaN bound is
  // refused too. Equal x bounds pass, since x_pixel() handles them.
  if (!(axes.y_max > axes.y_min) || !(axes.x_max >= axes.x_min) || !std::isfinite(axes.y_max) ||
      !std::isfinite(axes.x_max)) {
    throw ChartError("invalid axis ranges");
  }
  axes_ = axes;
  grid_ready_ = true;
}

namespace {
// The smallest of 1, 2, 5, 10, 20, 50, ... at least `rough`.
double round_step(double rough) {
  // Starting at 1 keeps the step a whole number even when `rough` is a fraction: 0.3 gives 1. For
  // 30, the pass at 1 finds 2 and 5 too small, the pass at 10 finds 20 too small and returns 50.
  double step = 1;
  while (step < rough) {
    if (step * 2 >= rough) return step * 2;
    if (step * 5 >= rough) return step * 5;
    step *= 10;
  }
  return step;
}
}  // namespace

void LineChart::draw_mesh(const Mesh& mesh) {
  if (!grid_ready_) throw ChartError("the grid must be created before the mesh");
  mesh_font_ = mesh.label_font;
  mesh_font_size_ = mesh.label_font_size;
  auto out = std::back_inserter(body_);
  const double left = axes_.label_area_left + axes_.margin_left;
  const double right = axes_.width - axes_.margin_right;
  const double top = axes_.margin_top, bottom = axes_.height - axes_.margin_bottom;

  if (mesh.vertical_lines) {
    // Eleven lines cut the width into ten equal parts; they do not follow the x labels.
    for (int i = 0; i <= 10; ++i) {
      double x = left + (right - left) * i / 10;
      fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#e6e6e6\"/>\n", x,
                     top, bottom);
    }
  }
  // Whole-number labels in round steps (1, 2, 5, 10, ...), at most y_labels.
  double span = axes_.y_max - axes_.y_min;
  // Zero labels asked for means step 0, which skips the horizontal lines and avoids a division by
  // zero.
  double step = mesh.y_labels > 0 ? round_step(span / static_cast<double>(mesh.y_labels)) : 0;
  if (step > 0) {
    // Counting starts at the first whole number from y_min up, not at a multiple of the step: a
    // range of 3 to 21 with y_labels 5 has a rough step of 3.6, so step 5, and labels 3, 8, 13 and
    // 18. The small tolerance keeps the top label when y_max falls a rounding error short of it.
    for (double v = std::ceil(axes_.y_min); v <= axes_.y_max + 1e-9; v += step) {
      double y = y_pixel(v);
      fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e6e6e6\"/>\n",
                     left, y, right);
      fmt::format_to(out,
                     "<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"{}\" font-size=\"{}\" text-anchor=\"end\" "
                     "dominant-baseline=\"middle\">{}</text>\n",
                     left - 4, y, escaped(mesh.label_font), mesh.label_font_size, static_cast<long long>(v));
    }
  }
  // The axis comes after the grey lines so that it covers the one at the same left edge.
  fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#000000\"/>\n", left,
                 top, bottom);
  if (!mesh.x_labels.empty()) {
    fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#000000\"/>\n",
                   left, bottom, right);
  }
  for (const auto& [value, label] : mesh.x_labels) {
    double x = x_pixel(value);
    fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#000000\"/>\n", x,
                   bottom, bottom + 4);
    // A centred label at an end of the axis would stick out past the plot, so within a pixel of
    // either end the text runs inwards.
    const char* anchor = x <= left + 1 ? "start" : x >= right - 1 ? "end" : "middle";
    fmt::format_to(out,
                   "<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"{}\" font-size=\"{}\" text-anchor=\"{}\" "
                   "dominant-baseline=\"hanging\">{}</text>\n",
                   x, bottom + 6, escaped(mesh.label_font), mesh.label_font_size, anchor, escaped(label));
  }
  if (!mesh.y_description.empty()) {
    // The text is rotated around its own anchor, so it reads upwards and stays centred on the
    // plot's height. Its letters then extend to the left of x, which is why x is most of a font
    // size (9.6 for size 12) and not 0.
    double x = mesh.label_font_size * 0.8, y = (top + bottom) / 2;
    fmt::format_to(out,
                   "<text x=\"{0:.1f}\" y=\"{1:.1f}\" font-family=\"{2}\" font-size=\"{3}\" text-anchor=\"middle\" "
                   "transform=\"rotate(-90, {0:.1f}, {1:.1f})\">{4}</text>\n",
                   x, y, escaped(mesh.label_font), mesh.label_font_size, escaped(mesh.y_description));
  }
}

// Connects the points in the order given, without sorting. The coordinates gather in a local
// string first, so a point that is not finite throws before body_ or the legend has changed.
void LineChart::draw_series(const Series& series) {
  if (!grid_ready_) throw ChartError("the grid must be created before a series");
  std::string points;
  for (const auto& [x, y] : series.points) {
    if (!std::isfinite(x) || !std::isfinite(y)) throw ChartError("a point of series " + series.label + " is not finite");
    if (!points.empty()) points += ' ';
    points += fmt::format("{:.2f},{:.2f}", x_pixel(x), y_pixel(y));
  }
  fmt::format_to(std::back_inserter(body_),
                 "<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"{}\" stroke-linejoin=\"round\" "
                 "vector-effect=\"non-scaling-stroke\" points=\"{}\"/>\n",
                 color(series.color),
                 series.stroke_width, points);
  legend_entries_.emplace_back(series.label, series.color);
}

// Needs no grid check of its own: entries exist only after a draw_series() that passed one.
void LineChart::draw_legend() {
  if (legend_entries_.empty()) return;
  // An estimate, as no font is measured here. It is applied per byte, so a label with multi-byte
  // characters gets more room than it needs.
  const double char_width = mesh_font_size_ * 0.62;
  // Centres the row in the top margin, but keeps it low enough for the text's upper half: margin
  // 10 and font size 12 give max(5, 7) = 7.
  const double y = std::max(axes_.margin_top / 2.0, mesh_font_size_ / 2.0 + 1);
  double x = axes_.width - axes_.margin_right;
  auto out = std::back_inserter(body_);
  // Right to left, so the row ends where the plot does.
  for (size_t i = legend_entries_.size(); i-- > 0;) {
    const auto& [label, rgb] = legend_entries_[i];
    // x is the left edge of what was drawn last. From 790, a five-letter label at size 12 takes
    // 37.2 and starts at 752.8; its bar starts at 730.8, leaving 6 pixels between them, and the
    // next entry's label ends 18 pixels further left.
    x -= static_cast<double>(label.size()) * char_width;
    fmt::format_to(out,
                   "<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"{}\" font-size=\"{}\" "
                   "dominant-baseline=\"middle\">{}</text>\n",
                   x, y, escaped(mesh_font_), mesh_font_size_, escaped(label));
    x -= 22;
    fmt::format_to(out, "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"16\" height=\"4\" fill=\"{}\"/>\n", x, y - 2,
                   color(rgb));
    x -= 18;
  }
}

void LineChart::draw_marker(double x, double y, const std::string& label, Rgb rgb) {
  if (!grid_ready_) throw ChartError("the grid must be created before a marker");
  if (!std::isfinite(x) || !std::isfinite(y)) throw ChartError("the marker " + label + " is not finite");
  const double px = x_pixel(x), py = y_pixel(y);
  const double right = axes_.width - axes_.margin_right;
  const double text_width = static_cast<double>(label.size()) * mesh_font_size_ * 0.62;
  // The label changes sides when its estimated width would cross the right edge. With the edge at
  // 790, ten characters at size 12 take 74.4 pixels, so it flips once px passes 707.6.
  const bool on_the_left = px + 8 + text_width > right;
  auto out = std::back_inserter(body_);
  fmt::format_to(out, "<circle cx=\"{:.2f}\" cy=\"{:.2f}\" r=\"5\" fill=\"{}\" stroke=\"#ffffff\" stroke-width=\"1.5\"/>\n",
                 px, py, color(rgb));
  fmt::format_to(out,
                 "<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"{}\" font-size=\"{}\" text-anchor=\"{}\" "
                 "dominant-baseline=\"hanging\">{}</text>\n",
                 on_the_left ? px - 8 : px + 8, py + 4, escaped(mesh_font_), mesh_font_size_, on_the_left ? "end" : "start",
                 escaped(label));
}

// Leaves body_ as it is, so calling it again gives the same document, and more can be drawn in
// between. The body goes in as an argument, not as part of the format string, so braces in labels
// do no harm.
std::string LineChart::present() {
  if (!grid_ready_) throw ChartError("nothing to present: the grid was never created");
  return fmt::format(
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<svg width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n{2}</svg>\n",
      axes_.width, axes_.height, body_);
}

}  // namespace render::linechart
