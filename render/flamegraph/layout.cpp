/*
 * Turns folded-stack lines into frames positioned in counts rather than pixels. Lines are parsed,
 * put in order and then swept once with a stack of open frames, each emitted when a later line
 * leaves it. Parsed names are views into the input lines, which must stay alive and unchanged
 * meanwhile.
 */
#include "render/flamegraph/layout.h"

#include <algorithm>
#include <charconv>

namespace render::flamegraph {
namespace {

struct ParsedLine {
  std::vector<std::string_view> frames;
  uint64_t count = 0;
};

bool parse_line(std::string_view line, ParsedLine& out) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  size_t space = line.rfind(' ');
  // The last space splits off the count, so names may contain spaces: "a b;c 12" gives "a b" and
  // "c" with count 12.
  if (space == std::string_view::npos || space == 0) return false;
  std::string_view count = line.substr(space + 1);
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), out.count);
  if (ec != std::errc() || end != count.data() + count.size()) return false;
  std::string_view stack = line.substr(0, space);
  out.frames.clear();
  size_t start = 0;
  while (start <= stack.size()) {
    size_t sep = stack.find(';', start);
    if (sep == std::string_view::npos) sep = stack.size();
    // Empty names are skipped, so "a;;b" has two frames.
    if (sep > start) out.frames.push_back(stack.substr(start, sep - start));
    start = sep + 1;
  }
  return !out.frames.empty();
}

}  // namespace

Layout layout_frames(const std::vector<std::string>& lines, const Options& options) {
  std::vector<ParsedLine> parsed;
  parsed.reserve(lines.size());
  for (const auto& text : lines) {
    ParsedLine line;
    if (!parse_line(text, line)) continue;
    if (options.reverse_stack_order) std::reverse(line.frames.begin(), line.frames.end());
    parsed.push_back(std::move(line));
  }
  if (options.flame_chart) {
    std::reverse(parsed.begin(), parsed.end());
  } else if (!options.no_sort) {
    // Sorting brings equal prefixes together, which the sweep needs to merge them; in the other
    // orders only neighbouring lines merge.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const ParsedLine& a, const ParsedLine& b) { return a.frames < b.frames; });
  }

  // Adjacent lines share the frames of their common prefix; a frame ends
  // where the next line leaves it.
  Layout layout;
  std::vector<std::string_view> open;
  std::vector<uint64_t> open_start;
  uint64_t x = 0;
  auto close_down_to = [&](size_t keep) {
    while (open.size() > keep) {
      size_t depth = open.size();
      // Frames that gained no count are dropped. The stack size is the depth because the root, at
      // 0, is not on the stack.
      if (x > open_start.back()) layout.frames.push_back({open.back(), static_cast<uint32_t>(depth), open_start.back(), x});
      open.pop_back();
      open_start.pop_back();
    }
  };
  layout.frames.push_back({"all", 0, 0, 0});
  for (const auto& line : parsed) {
    // For "a;b 3" then "a;c 2", one frame is common: b closes as [0, 3), c opens at 3, and a
    // finally closes as [0, 5).
    size_t common = 0;
    while (common < open.size() && common < line.frames.size() && open[common] == line.frames[common]) ++common;
    close_down_to(common);
    for (size_t i = common; i < line.frames.size(); ++i) {
      open.push_back(line.frames[i]);
      open_start.push_back(x);
    }
    x += line.count;
  }
  close_down_to(0);
  layout.frames.front().end = x;
  layout.total = x;
  return layout;
}

}  // namespace render::flamegraph
