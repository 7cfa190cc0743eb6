/*
 * Turns folded stack lines into one self-contained SVG flame graph, built as a string by
 * appending. Stack lines first become positioned frames through layout_frames; frames too narrow
 * to see are dropped, the image height follows from the deepest one left, and the header, style,
 * script and controls are written before the frames. Counts turn into pixels only to pick frames
 * and cut labels, while the rectangles themselves are placed in percentages of a nested svg. Extra
 * per-frame attributes come from a text that is parsed separately and reach the renderer through
 * its options.
 */
#include "render/flamegraph/flamegraph.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "render/flamegraph/color.h"
#include "render/flamegraph/layout.h"
#include "render/flamegraph/script.h"
#include "render/xml/escape.h"

namespace render::flamegraph {
namespace {

using xml::append_escaped;
using xml::escaped;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once. Label widths are reckoned in these, not in bytes.
size_t codepoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Stops at the lead byte of code point n + 1, so a multi-byte character is never split. A text
// with n code points or fewer comes back whole.
std::string_view first_codepoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

// The label that fits a frame `width_px` wide, as the script computes it.
std::string fitted_label(std::string_view name, double width_px, const Options& o) {
  // The 6 pixels are room at the sides; the text itself starts 3 pixels in. With font size 12 and
  // width factor 0.6, a 100-pixel frame fits floor(94 / 7.2) = 13 characters, so a longer name
  // keeps 12 and gets an ellipsis.
  double fit = std::floor((width_px - 6) / (o.font_size * o.font_width));
  // Must come before the cast: a frame narrower than 6 pixels gives a negative value, which cannot
  // be converted to size_t.
  if (fit < 3) return {};
  auto n = static_cast<size_t>(fit);
  if (codepoints(name) <= n) return std::string(name);
  return std::string(first_codepoints(name, n - 1)) + "\u2026";
}

// "function (file.py:12)" for "some/path/file.py:12 (function)"; nullopt
// for any other frame.
std::optional<std::string> function_first(std::string_view name) {
  if (name.size() < 5 || name.back() != ')') return std::nullopt;
  size_t open = name.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view location = name.substr(0, open);
  // The 3 takes off the " (" before the function and the ")" after it.
  std::string_view function = name.substr(open + 2, name.size() - open - 3);
  size_t colon = location.rfind(':');
  // Only a location ending in a colon and at least one digit counts as file and line, so other
  // names that end in parentheses keep their own form.
  if (colon == std::string_view::npos || colon + 1 == location.size() ||
      location.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  size_t slash = location.rfind('/', colon);
  std::string_view file = slash == std::string_view::npos ? location : location.substr(slash + 1);
  std::string label(function);
  label += " (";
  label += file;
  label += ')';
  return label;
}

std::string format_count(uint64_t count, const Options& o) {
  if (o.count_scale == 1.0 && o.count_decimals == 0) {
    std::string digits = std::to_string(count), out;
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // at i = 1 (6 left) and at i = 4 (3 left), giving 1,234,567.
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  }
  return fmt::format(FMT_COMPILE("{:.{}f}"), static_cast<double>(count) * o.count_scale, o.count_decimals);
}

// Every frame writes several of these: formats compiled, not parsed each time.
std::string percent(double value) { return fmt::format(FMT_COMPILE("{:.4f}%"), value); }

}  // namespace

// Reads one frame per line: its name, then tab-separated key=value pairs. Blank lines are skipped,
// but a single malformed line rejects the whole text. A name that appears again adds to its
// earlier attributes, and a repeated key takes the later value.
std::optional<FrameAttributes> parse_frame_attributes(const std::string& text) {
  FrameAttributes out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return std::nullopt;
    auto& attrs = out[std::string(line.substr(0, tab))];
    std::string_view rest = line.substr(tab + 1);
    while (!rest.empty()) {
      size_t next = rest.find('\t');
      std::string_view pair = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
      // The first equals sign splits the pair, so a value may contain more of them. An empty pair,
      // as between two tabs in a row, is an error.
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) return std::nullopt;
      std::string_view key = pair.substr(0, eq);
      // Keys are held to these characters because render writes them into the tag unescaped; only
      // values are escaped there.
      bool valid_key = std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
      if (!valid_key) return std::nullopt;
      attrs[std::string(key)] = std::string(pair.substr(eq + 1));
    }
  }
  return out;
}

std::string render(const std::vector<std::string>& lines, const Options& o) {
  Layout layout = layout_frames(lines, o);
  // Every share and position below divides by the total, so zero has to be ruled out here.
  if (layout.total == 0) throw RenderError("No stack counts found");

  const double area_width = o.image_width - o.margin_left - o.margin_right;
  // Written as a negation so that NaN is refused too.
  if (!(area_width > 0)) throw RenderError("The margins leave no room for frames");
  const double per_count = area_width / static_cast<double>(layout.total);
  const double min_px = o.min_width_percent ? *o.min_width_percent / 100.0 * area_width : o.min_width_pixels;
  // These point into layout.frames, which must stay unchanged until the last frame is written.
  std::vector<const Frame*> drawn;
  uint32_t max_depth = 0;
  for (const Frame& f : layout.frames) {
    // The root is kept however narrow it is. Skipped frames do not count towards max_depth, so the
    // image gets no empty rows for them.
    if (f.depth > 0 && static_cast<double>(f.end - f.start) * per_count < min_px) continue;
    drawn.push_back(&f);
    max_depth = std::max(max_depth, f.depth);
  }

  const unsigned fs = o.font_size;
  // Room above the frames for the title and subtitle, and below for the details line. With font
  // size 12, no subtitle, 16-pixel frames and a max_depth of 9, the height is 10 * 16 + 36 + 34 =
  // 230.
  const unsigned ypad1 = fs * 3 + (o.subtitle ? fs * 2 : 0);
  const unsigned ypad2 = fs * 2 + 10;
  const unsigned height = (max_depth + 1) * o.frame_height + ypad1 + ypad2;
  const bool inverted = o.direction == Direction::Inverted;
  const std::string nl = o.pretty_xml ? "\n" : "";
  const std::string indent = o.pretty_xml ? "  " : "";

  std::string out;
  out.reserve(2048 + drawn.size() * 260);
  auto w = std::back_inserter(out);
  out += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  out += "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n";
  fmt::format_to(w,
                 "<svg version=\"1.1\" width=\"{0}\" height=\"{1}\" onload=\"init(evt)\" viewBox=\"0 0 {0} {1}\" "
                 "{3}xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">{2}",
                 o.image_width, height, nl,
                 o.fill_width ? "preserveAspectRatio=\"xMinYMin slice\" " : "");
  if (o.background) {
    fmt::format_to(w, "{}<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"rgb({},{},{})\"/>{}", indent,
                   o.background->r, o.background->g, o.background->b, nl);
  } else {
    fmt::format_to(w,
                   "{0}<defs><linearGradient id=\"background\" y1=\"0\" y2=\"1\" x1=\"0\" x2=\"0\">"
                   "<stop stop-color=\"#eeeeee\" offset=\"5%\"/><stop stop-color=\"#eeeeb0\" offset=\"95%\"/>"
                   "</linearGradient></defs>{1}"
                   "{0}<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"url(#background)\"/>{1}",
                   indent, nl);
  }
  // Braces meant for the CSS are doubled because fmt reads single ones as placeholders.
  fmt::format_to(w,
                 "{0}<style type=\"text/css\">text {{ font-family:\"{2}\"; font-size:{3}px; fill:rgb(0,0,0); }} "
                 "#title {{ text-anchor:middle; font-size:{4}px; }} #subtitle {{ text-anchor:middle; }} "
                 "#search, #matched {{ text-anchor:end; }} #search, #unzoom {{ cursor:pointer; opacity:0.6; }} "
                 "#search:hover, #unzoom:hover {{ opacity:1; }} .hide {{ display:none; }} "
                 "#frames > g {{ cursor:pointer; }} #frames > g:hover > rect {{ stroke:rgb(0,0,0); stroke-width:0.5; }} "
                 "#frames text {{ pointer-events:none; }}</style>{1}",
                 indent, nl, escaped(o.font_type), fs, fs + 5);
  // The script goes in as an argument, so its braces need no doubling. It sits in CDATA unescaped
  // and therefore must not contain the sequence that closes CDATA.
  fmt::format_to(w, "{}<script type=\"text/ecmascript\"><![CDATA[{}]]></script>{}", indent, FLAMEGRAPH_SCRIPT, nl);
  fmt::format_to(w, "{}<text id=\"title\" x=\"50%\" y=\"{}\">{}</text>{}", indent, fs * 2, escaped(o.title), nl);
  if (o.subtitle) {
    fmt::format_to(w, "{}<text id=\"subtitle\" x=\"50%\" y=\"{}\">{}</text>{}", indent, fs * 4, escaped(*o.subtitle), nl);
  }
  const unsigned details_y = height - ypad2 / 2;
  fmt::format_to(w, "{}<text id=\"details\" x=\"{}\" y=\"{}\"> </text>{}", indent, o.margin_left, details_y, nl);
  fmt::format_to(w, "{}<text id=\"unzoom\" class=\"hide\" x=\"{}\" y=\"{}\">Reset Zoom</text>{}", indent, o.margin_left, fs * 2,
                 nl);
  fmt::format_to(w, "{}<text id=\"search\" x=\"{}\" y=\"{}\">Search</text>{}", indent, o.image_width - o.margin_right, fs * 2,
                 nl);
  fmt::format_to(w, "{}<text id=\"matched\" class=\"hide\" x=\"{}\" y=\"{}\"> </text>{}", indent,
                 o.image_width - o.margin_right, details_y, nl);
  // The nested svg spans just the frame area, so the percentages below are relative to it and not
  // to the whole image. The data attributes carry the total and the font measures along with the
  // frames.
  fmt::format_to(w,
                 "{}<svg id=\"frames\" x=\"{}\" width=\"{}\" data-total=\"{}\" data-font-size=\"{}\" "
                 "data-font-width=\"{}\" data-inverted=\"{}\" data-name-type=\"{}\">{}",
                 indent, o.margin_left, area_width, layout.total, fs, o.font_width, inverted ? 1 : 0, escaped(o.name_type), nl);

  const std::string inner = indent + indent;
  const std::string count_name = escaped(o.count_name);
  const auto total = static_cast<double>(layout.total);
  for (const Frame* f : drawn) {
    const uint64_t count = f->end - f->start;
    const double share = static_cast<double>(count) / total;
    // Inverted graphs grow down from the top padding, others up from the bottom. With height 230,
    // bottom padding 34 and 16-pixel frames, the root lies at 180 and depth 9 at 36, right below
    // the top padding.
    const double y = inverted ? ypad1 + static_cast<double>(f->depth) * o.frame_height
                              : height - ypad2 - static_cast<double>(f->depth + 1) * o.frame_height;
    const Rgb color = frame_color(f->name, share, o.color_diffusion);
    // The root is shown as "all", and its extra attributes are looked up under that name as well.
    std::string_view name = f->depth == 0 ? std::string_view("all") : f->name;
    std::optional<std::string> label = o.function_first_labels ? function_first(name) : std::nullopt;
    // Uses the raw count_name, since the label is escaped as a whole when written; the escaped
    // copy would be escaped twice.
    if (label && o.value_labels) *label += " \u00b7 " + format_count(count, o) + " " + o.count_name;
    out += inner;
    out += "<g";
    if (label) fmt::format_to(w, FMT_COMPILE(" data-label=\"{}\""), escaped(*label));
    if (auto it = o.frame_attributes.find(std::string(name)); it != o.frame_attributes.end()) {
      for (const auto& [key, value] : it->second) {
        fmt::format_to(w, FMT_COMPILE(" {}=\"{}\""), key, escaped(value));
      }
    }
    out += "><title>";
    append_escaped(out, name);
    fmt::format_to(w, FMT_COMPILE(" ({} {}, {:.2f}%)</title>"), format_count(count, o), count_name, share * 100);
    const std::string x = percent(static_cast<double>(f->start) / total * 100);
    // One pixel less than the row height leaves a gap between rows.
    fmt::format_to(w, FMT_COMPILE("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"rgb({},{},{})\" rx=\"2\" ry=\"2\"/>"),
                   x, y, percent(share * 100), o.frame_height - 1, color.r, color.g, color.b);
    fmt::format_to(w, FMT_COMPILE("<text x=\"{}\" dx=\"3\" y=\"{:.2f}\">"), x, y + o.frame_height / 2.0 + fs * 0.35);
    // The title element above holds the full name; only this visible text is cut to the frame's
    // width in pixels.
    append_escaped(out, fitted_label(label ? std::string_view(*label) : name, static_cast<double>(count) * per_count, o));
    out += "</text></g>";
    out += nl;
  }
  // Closes the nested frames svg first, then the document.
  out += o.pretty_xml ? indent + "</svg>\n</svg>\n" : "</svg></svg>";
  return out;
}

}  // namespace render::flamegraph
