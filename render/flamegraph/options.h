#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace render::flamegraph {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

enum class Direction {
  Normal,    // root at the bottom, callees above
  Inverted,  // root at the top, callees below (an icicle graph)
};

// Attributes given to the frames whose text matches exactly, parsed from
// lines "frame text<TAB>key=value<TAB>key=value...".
using FrameAttributes = std::map<std::string, std::map<std::string, std::string>>;

// Parses frame attributes; nullopt when the text is malformed.
std::optional<FrameAttributes> parse_frame_attributes(const std::string& text);

struct Options {
  std::string title = "Flame Graph";
  std::optional<std::string> subtitle;
  // Unit shown after counts in tooltips.
  std::string count_name = "samples";
  // Counts are multiplied by this for display (bytes shown in MiB: 1/2^20),
  // and printed with this many decimals.
  double count_scale = 1.0;
  int count_decimals = 0;
  std::string font_type = "Verdana";
  unsigned font_size = 12;
  double font_width = 0.59;  // average character width, as a share of the font size
  unsigned frame_height = 16;
  unsigned image_width = 1200;
  // Room left and right of the frame area.
  double margin_left = 10;
  double margin_right = 10;
  // Scaled to exactly the width it is shown at, whatever rounding its
  // displayed height gets (the excess fraction of a pixel is cut at the
  // bottom), for pictures that must line up with others.
  bool fill_width = false;
  // Frames narrower than this are not drawn: a share of the frame area's
  // width (min_width_percent), else pixels.
  std::optional<double> min_width_percent;
  double min_width_pixels = 0.1;
  Direction direction = Direction::Normal;
  // Reverse each line's frames before merging (innermost frames become roots).
  bool reverse_stack_order = false;
  bool pretty_xml = false;
  // Colour intensity follows a frame's share of the total width.
  bool color_diffusion = false;
  // Keep input order (time), no sorting or merging by name; lines are drawn
  // in reverse input order, so the last line given comes first.
  bool flame_chart = false;
  bool no_sort = false;
  // A flat background instead of the default gradient.
  std::optional<Rgb> background;
  FrameAttributes frame_attributes;
  std::string name_type = "Function:";
  // Frames of the form "path/file.py:12 (function)" are labelled
  // "function (file.py:12)", so that a narrow box still shows the function;
  // the tooltip keeps the full text.
  bool function_first_labels = false;
  // Function frames' labels end in their value ("load (job.py:12) · 4.0
  // MiB"), so the figures read without hovering; a narrow box keeps the name.
  bool value_labels = false;
};

}  // namespace render::flamegraph
