/*
 * Formats elapsed times and draws the SVG time axis from them. The length of the whole axis, not
 * the single moment, picks the unit, so all labels on one axis look alike. Tick positions come
 * from the shared time geometry, which puts a moment at the same x as in the other pictures.
 */
#include "src/performance/report/time_axis.h"

#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "src/performance/report/time_geometry.h"

namespace corvelant::performance {
namespace {

constexpr unsigned WIDTH = TIME_IMAGE_WIDTH;
constexpr unsigned HEIGHT = 50;
constexpr unsigned BASELINE = 36;
constexpr unsigned INTERVALS = 10;

// Gives the largest 64-bit value when the product does not fit.
uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace

std::string elapsed_ms_to_string(uint64_t t, uint64_t total) {
  // The limits are exclusive: an axis of exactly one hour still uses minutes and ends at "60m 0s".
  // Beyond it, 5,400,000 ms reads "1h 30m"; smaller units are cut off, not rounded.
  if (total > 3'600'000) return fmt::format("{}h {}m", t / 3'600'000, (t / 60'000) % 60);
  if (total > 60'000) return fmt::format("{}m {}s", t / 60'000, (t / 1000) % 60);
  return fmt::format("{}.{:03}s", t / 1000, t % 1000);
}

std::string dump_timeline_axis(uint64_t total_ms) {
  std::string out;
  auto w = std::back_inserter(out);
  out += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  fmt::format_to(w,
                 "<svg id=\"svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
                 "preserveAspectRatio=\"xMinYMin slice\" "
                 "xmlns=\"http://www.w3.org/2000/svg\">\n",
                 WIDTH, HEIGHT);
  out +=
      "<style type=\"text/css\">\n"
      "text { font-size: 14px; font-family: monospace; fill: #000000; }\n"
      "svg { background-color: #fcfcfc; }\n"
      "</style>\n";
  // Keeps the labels at 14 pixels however wide the picture is shown.
  fmt::format_to(w,
                 "<script type=\"text/ecmascript\"><![CDATA[\n"
                 "function resizeLabels() {{\n"
                 "  var width = document.getElementById(\"svg\").getBoundingClientRect().width;\n"
                 "  if (!width) return;\n"
                 "  var size = Math.round({} / width * 14) + \"px\";\n"
                 "  var texts = document.getElementsByTagName(\"text\");\n"
                 "  for (var i = 0; i < texts.length; i++) texts[i].style.fontSize = size;\n"
                 "}}\n"
                 "window.addEventListener(\"load\", resizeLabels);\n"
                 "window.addEventListener(\"resize\", resizeLabels);\n"
                 "]]></script>\n",
                 WIDTH);
  const char* stroke =
      "stroke=\"#000000\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\"";
  fmt::format_to(w, "<path d=\"M{0} {1} L{2} {1}\" {3}/>\n", TIME_AREA_LEFT, BASELINE,
                 TIME_AREA_LEFT + TIME_AREA_WIDTH, stroke);
  for (unsigned i = 0; i <= INTERVALS; ++i) {
    // The area is 1140 wide and starts at 48, so tick 5 lands at 48 + 570 = 618.
    double x = TIME_AREA_LEFT + static_cast<double>(i) * TIME_AREA_WIDTH / INTERVALS;
    // The outer labels grow inwards, so they are not cut off at the picture's edges.
    const char* anchor = i == 0 ? "start" : i == INTERVALS ? "end" : "middle";
    // Multiplying before dividing keeps the precision: tick 3 of 1,005 ms is 3,015 / 10 = 301 ms,
    // where dividing first would give 300.
    std::string label = elapsed_ms_to_string(saturating_multiply(i, total_ms) / INTERVALS, total_ms);
    fmt::format_to(w, "<path class=\"tick\" d=\"M{0:.2f} {1} L{0:.2f} {2}\" {3}/>\n", x, BASELINE, BASELINE - 10,
                   stroke);
    // The text sits 2 units above the top of its tick, which is 10 high.
    fmt::format_to(w, "<text x=\"{:.2f}\" y=\"{}\" text-anchor=\"{}\">{}</text>\n", x, BASELINE - 12, anchor, label);
  }
  out += "\n</svg>";
  return out;
}

}  // namespace corvelant::performance
