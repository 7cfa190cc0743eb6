/*
 * Turns counted call stacks into folded-stack text, and such text into an SVG flame graph.
 * to_lines cleans up the stacks and has folded_line print them as frames, a space and a count;
 * folded_file reads that same shape back to merge equal stacks. get_flamegraph sets the style and
 * units, and get_flamegraph_with_options renders, then undoes the escapes of annotated lines. That
 * has to wait until after rendering, because a bare ";" separates frames.
 */
#include "memtrack/flamegraph/flamegraph.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "memtrack/util/replace_all.h"
#include "memtrack/util/utf8.h"
#include "render/flamegraph/flamegraph.h"

namespace memtrack {

std::string folded_line(const Callstack& cleaned, uint64_t count, bool to_be_post_processed,
                        const ReadFunctionLocations& functions, const LineCacher& line_cacher,
                        std::string_view suffix_frame, FrameTexts* texts) {
  std::string line = cleaned.as_string(to_be_post_processed, functions, ";", line_cacher, texts);
  // The suffix goes in as it stands, so a ";" inside it starts another frame. Stack "a;b" with
  // suffix "c" and count 12 gives "a;b;c 12".
  if (!suffix_frame.empty()) {
    line += ';';
    line += suffix_frame;
  }
  line += ' ';
  line += std::to_string(count);
  return line;
}

std::string folded_file(const std::vector<std::string>& lines) {
  // The keys are views into `lines`, so no copies are made. `order` remembers first appearance,
  // which the map does not keep: "a 3", "b 5", "a 4" come out as "a 7", then "b 5".
  std::unordered_map<std::string_view, uint64_t> counts;
  std::vector<std::string_view> order;
  for (const std::string& line : lines) {
    size_t space = line.rfind(' ');
    uint64_t count = 0;
    std::string_view stack = line;
    if (space != std::string::npos) {
      auto [end, ec] = std::from_chars(line.data() + space + 1, line.data() + line.size(), count);
      // Frames may contain spaces, so the cut is at the last one. A tail that is not wholly a
      // number stays part of the stack text.
      if (ec == std::errc() && end == line.data() + line.size()) stack = std::string_view(line).substr(0, space);
    }
    auto [it, inserted] = counts.try_emplace(stack, 0);
    if (inserted) order.push_back(stack);
    // The sum stops at UINT64_MAX; wrapping would sort a huge stack among the smallest.
    it->second = count > UINT64_MAX - it->second ? UINT64_MAX : it->second + count;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::string_view a, std::string_view b) { return counts[a] > counts[b]; });
  std::string out;
  for (std::string_view stack : order) {
    if (!out.empty()) out += '\n';
    out += stack;
    out += ' ';
    out += std::to_string(counts[stack]);
  }
  return out;
}

std::vector<std::string> FlamegraphCallstacks::to_lines(bool to_be_post_processed,
                                                        const LineCacher& line_cacher) const {
  std::vector<std::string> lines;
  lines.reserve(data_.size());
  FrameTexts texts;
  for (const auto& [callstack, count] : data_) {
    // Stacks that become equal through the cleanup still get separate lines here.
    lines.push_back(
        folded_line(cleaner_.cleanup(callstack), count, to_be_post_processed, *functions_, line_cacher, {}, &texts));
  }
  return lines;
}

std::string get_flamegraph(const std::vector<std::string>& lines, bool reversed, const std::string& title,
                           const std::string& subtitle, const std::string& count_name, bool to_be_post_processed) {
  render::flamegraph::Options options;
  options.title = reversed ? title + ", Reversed" : title;
  if (to_be_post_processed) options.subtitle = SUBTITLE_PLACEHOLDER;
  options.count_name = count_name;
  // Memory graphs count bytes but label them in MiB: show the figures in
  // that unit so the tooltips are right.
  if (count_name == "MiB") {
    // For example, 1572864 bytes show as 1.5.
    options.count_scale = 1.0 / (1024 * 1024);
    options.count_decimals = 1;
  }
  // Runtime graphs count microseconds and label them in seconds.
  if (count_name == "s") {
    options.count_scale = 1e-6;
    options.count_decimals = 2;
  }
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width_percent = 0.2;
  options.direction = render::flamegraph::Direction::Inverted;
  options.reverse_stack_order = reversed;
  options.function_first_labels = true;
  options.value_labels = true;
  options.pretty_xml = true;
  options.color_diffusion = true;
  return get_flamegraph_with_options(lines, to_be_post_processed, options, subtitle);
}

std::string get_flamegraph_with_options(const std::vector<std::string>& lines, bool to_be_post_processed,
                                        const render::flamegraph::Options& options,
                                        const std::optional<std::string>& subtitle) {
  std::string svg;
  // Standard exceptions from the renderer leave as FlamegraphError, so callers have one type to
  // catch.
  try {
    svg = render::flamegraph::render(lines, options);
  } catch (const std::exception& e) {
    throw FlamegraphError(e.what());
  }
  if (!to_be_post_processed) return svg;
  if (!utf8::is_valid(svg)) throw FlamegraphError("invalid utf-8 sequence in the rendered flame graph");
  // The subtitle goes in first, so the replacements below run over it too. U+12E4 becomes a
  // no-break space because SVG by default collapses runs of ordinary spaces, which would lose a
  // source line's indentation.
  if (subtitle) replace_all(svg, SUBTITLE_PLACEHOLDER, *subtitle);
  replace_all(svg, "\uFF1B", ";");
  replace_all(svg, "\u12E4", "\u00A0");
  replace_all(svg, "\u2800", "");
  return svg;
}

}  // namespace memtrack
