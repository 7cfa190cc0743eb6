// Renders folded-stack lines from standard input into an SVG flame graph on
// standard output. A development and test tool:
//
//   render_flamegraph [--title T] [--subtitle S] [--count-name N] [--inverted]
//                     [--reverse] [--pretty] [--diffusion] [--flame-chart]
//                     [--no-sort] [--min-width-percent P] [--background R,G,B]
//                     [--frame-attributes FILE]
//   render_flamegraph --system [--reversed] [--post-process] --title T
//                     --subtitle S --count-name N
//
// --system renders in the profiler's fixed style (get_flamegraph).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "memtrack/flamegraph/flamegraph.h"
#include "render/flamegraph/flamegraph.h"

// Parses every option, reads all of the input, then renders once. A usage error returns 2 and an
// exception from rendering returns 1; the SVG is written only when complete, so a failed rendering
// puts nothing on standard output.
int main(int argc, char** argv) {
  render::flamegraph::Options options;
  bool system = false, reversed = false, post_process = false;
  // A second copy of options.subtitle for the --system call, which is passed a plain string; it
  // stays empty when the option is not given.
  std::string subtitle;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. Whatever follows is accepted, even text that begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--title") options.title = value();
    else if (arg == "--subtitle") options.subtitle = subtitle = value();
    else if (arg == "--count-name") options.count_name = value();
    else if (arg == "--inverted") options.direction = render::flamegraph::Direction::Inverted;
    else if (arg == "--reverse") options.reverse_stack_order = true;
    else if (arg == "--pretty") options.pretty_xml = true;
    else if (arg == "--diffusion") options.color_diffusion = true;
    else if (arg == "--flame-chart") options.flame_chart = true;
    else if (arg == "--no-sort") options.no_sort = true;
    else if (arg == "--min-width-percent") options.min_width_percent = std::stod(value());
    else if (arg == "--background") {
      unsigned r, g, b;
      // All three numbers have to be read; "255,0" stops here with status 2.
      if (std::sscanf(value().c_str(), "%u,%u,%u", &r, &g, &b) != 3) return 2;
      options.background = render::flamegraph::Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                                    static_cast<uint8_t>(b)};
    } else if (arg == "--frame-attributes") {
      std::ifstream in(value());
      std::stringstream text;
      text << in.rdbuf();
      auto attrs = render::flamegraph::parse_frame_attributes(text.str());
      // Malformed attributes are not an error: the map stays empty and the graph is still drawn.
      if (attrs) options.frame_attributes = *attrs;
    } else if (arg == "--system") system = true;
    else if (arg == "--reversed") reversed = true;
    else if (arg == "--post-process") post_process = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(std::cin, line);) lines.push_back(line);
  try {
    // With --system only the title, subtitle, count name and the two flags are passed on, and the
    // other options have no effect. Without it, --reversed and --post-process are the ones
    // ignored.
    std::string svg = system ? memtrack::get_flamegraph(lines, reversed, options.title, subtitle,
                                                        options.count_name, post_process)
                             : render::flamegraph::render(lines, options);
    std::fwrite(svg.data(), 1, svg.size(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
