#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "render/flamegraph/options.h"

// A small SVG line chart: a canvas, a label area on the left, a y axis with
// its description and labels, series drawn as polylines, and a legend box.
// Drawing happens in the steps a caller may want to report separately; each
// throws ChartError.
namespace render::linechart {

using Rgb = render::flamegraph::Rgb;

class ChartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Axes {
  unsigned width = 800, height = 300;   // canvas, in pixels
  unsigned label_area_left = 40;        // room for the y labels and description
  unsigned margin_top = 10, margin_bottom = 10, margin_left = 0, margin_right = 10;
  double x_min = 0, x_max = 1, y_min = 0, y_max = 1;
};

struct Mesh {
  bool vertical_lines = true;
  std::string y_description;
  size_t y_labels = 5;  // at most this many labels, on whole numbers
  std::string label_font = "sans-serif";
  unsigned label_font_size = 12;
  // Labels under the plot at these x values (leave margin_bottom room).
  std::vector<std::pair<double, std::string>> x_labels;
};

struct Series {
  std::string label;
  Rgb color;
  double stroke_width = 2;  // in screen pixels however the picture is stretched
  std::vector<std::pair<double, double>> points;
};

class LineChart {
 public:
  // Sets up the canvas and the axes' ranges.
  void create_grid(const Axes& axes);
  // The background grid, the y axis with its labels and description.
  void draw_mesh(const Mesh& mesh);
  void draw_series(const Series& series);
  // The legend in one row above the plot, right-aligned, outside the data
  // (leave margin_top room): per series a bar in its colour and its label.
  void draw_legend();
  // A dot at (x, y) with a label beside it, kept inside the plot.
  void draw_marker(double x, double y, const std::string& label, Rgb color);
  // The finished document.
  std::string present();

 private:
  double x_pixel(double x) const;
  double y_pixel(double y) const;

  Axes axes_;
  bool grid_ready_ = false;
  std::string mesh_font_ = "sans-serif";
  unsigned mesh_font_size_ = 12;
  std::string body_;
  std::vector<std::pair<std::string, Rgb>> legend_entries_;
};

}  // namespace render::linechart
