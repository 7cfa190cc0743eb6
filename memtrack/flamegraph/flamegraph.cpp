#include "memtrack/flamegraph/flamegraph.h"

#include "memtrack/util/replace_all.h"
#include "memtrack/util/utf8.h"
#include "render/flamegraph/flamegraph.h"

namespace memtrack {

std::string folded_line(const Callstack& cleaned, uint64_t count, bool to_be_post_processed,
                        const ReadFunctionLocations& functions, const LineCacher& line_cacher,
                        std::string_view suffix_frame) {
  std::string line = cleaned.as_string(to_be_post_processed, functions, ";", line_cacher);
  if (!suffix_frame.empty()) {
    line += ';';
    line += suffix_frame;
  }
  line += ' ';
  line += std::to_string(count);
  return line;
}

std::vector<std::string> FlamegraphCallstacks::to_lines(bool to_be_post_processed,
                                                        const LineCacher& line_cacher) const {
  std::vector<std::string> lines;
  lines.reserve(data_.size());
  for (const auto& [callstack, count] : data_) {
    lines.push_back(folded_line(cleaner_.cleanup(callstack), count, to_be_post_processed, *functions_, line_cacher));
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
    options.count_scale = 1.0 / (1024 * 1024);
    options.count_decimals = 1;
  }
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width_percent = 0.2;
  options.direction = render::flamegraph::Direction::Inverted;
  options.reverse_stack_order = reversed;
  options.pretty_xml = true;
  options.color_diffusion = true;
  return get_flamegraph_with_options(lines, to_be_post_processed, options, subtitle);
}

std::string get_flamegraph_with_options(const std::vector<std::string>& lines, bool to_be_post_processed,
                                        const render::flamegraph::Options& options,
                                        const std::optional<std::string>& subtitle) {
  std::string svg;
  try {
    svg = render::flamegraph::render(lines, options);
  } catch (const std::exception& e) {
    throw FlamegraphError(e.what());
  }
  if (!to_be_post_processed) return svg;
  if (!utf8::is_valid(svg)) throw FlamegraphError("invalid utf-8 sequence in the rendered flame graph");
  if (subtitle) replace_all(svg, SUBTITLE_PLACEHOLDER, *subtitle);
  replace_all(svg, "\uFF1B", ";");
  replace_all(svg, "\u12E4", "\u00A0");
  replace_all(svg, "\u2800", "");
  return svg;
}

}  // namespace memtrack
