/*
 * Turns the sampled thread and native thread data into SVG charts and returns the ordered list of
 * headings and chart entries for the report. dump_timelines() makes one flame chart per Python
 * thread, then one status chart per native library of a process, storing each through print.sink.
 * The flame charts end every stack in a status frame. timeline_options() gives these frames a CSS
 * class by name, and extra_content_for_timeline_svg() supplies the colours for those classes, so
 * the class names in both must match.
 */
#include <map>

#include "memtrack/util/replace_all.h"
#include "memtrack/util/utf8.h"
#include "render/flamegraph/flamegraph.h"
#include "src/performance/report/dump_profile.h"
#include "src/performance/report/native_thread_chart.h"
#include "src/performance/report/status_frames.h"
#include "src/performance/report/time_geometry.h"
#include "src/util/error.h"

namespace corvelant::performance {
namespace {

// Builds one line per status frame, the frame name, a tab, then "class=" and the CSS class, which
// timeline_options() hands to the flame graph's attribute parser.
std::string frame_attributes_text() {
  std::string text;
  auto line = [&](std::string_view frame, const char* css_class) {
    text += frame;
    text += "\tclass=";
    text += css_class;
    text += '\n';
  };
  line(STATUS_UNSTARTED, "unstarted-frame");
  line(STATUS_RUNNING, "running-frame");
  line(STATUS_WAITING, "waiting-frame");
  // Uninterruptible and other states share the waiting class, so they differ from plain waiting by
  // frame name but not by colour.
  line(STATUS_UNINTERRUPTIBLE, "waiting-frame");
  line(STATUS_OTHER, "waiting-frame");
  line(STATUS_WAITING_FOR_CPU, "queued-frame");
  line(STATUS_DEAD, "dead-frame");
  return text;
}

render::flamegraph::Options timeline_options() {
  render::flamegraph::Options options;
  options.title = "";
  // Each point is as wide as the stretch of time it stands for, in
  // microseconds, shown in milliseconds.
  options.count_name = "ms";
  // Widths are passed in microseconds, so a point of 25000 shows as 25 ms.
  options.count_scale = 0.001;
  options.image_width = TIME_IMAGE_WIDTH;
  options.margin_left = TIME_AREA_LEFT;
  options.margin_right = TIME_AREA_RIGHT;
  options.fill_width = true;
  options.function_first_labels = true;
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.background = render::flamegraph::Rgb{252, 252, 252};
  options.color_diffusion = true;
  options.flame_chart = true;
  options.no_sort = true;
  options.direction = render::flamegraph::Direction::Inverted;
  // If the text does not parse, the charts are still drawn, but their status frames carry no class
  // for the style rules to match.
  if (auto attributes = render::flamegraph::parse_frame_attributes(frame_attributes_text())) {
    options.frame_attributes = std::move(*attributes);
  }
  return options;
}

// The library's file name as the report shows it.
std::string shared_library_name(memtrack::FunctionId id, const memtrack::ReadFunctionLocations& functions) {
  // This id stands for threads without a known library, so it is answered before any path lookup.
  if (id == UNREGISTERED_THREADS) return "UNKNOWN";
  std::string_view path = functions.get_function_and_filename_and_display_filename(id).display_filename;
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Stays at UINT32_MAX instead of wrapping to 0.
uint32_t saturating_increment(uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

// Replaces the two closing tags of a finished chart, so it closes the inner svg itself, adds the
// style and script, then closes the outer one. It is built on the first call and shared
// afterwards.
const std::string& extra_content_for_timeline_svg() {
  static const std::string content = [] {
    auto hex = [](int r, int g, int b) {
      // Seven characters and the terminating null: 255, 178, 100 gives "#ffb264".
      char text[8];
      std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
      return std::string(text);
    };
    return "\n</svg>\n<style type=\"text/css\">\n.waiting-frame rect { fill: " + hex(255, 178, 100) +
           "; }\n.queued-frame rect { fill: #e0589c; }\n.dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
           ".running-frame rect { fill: " +
           hex(178, 178, 255) +
           "; }\n#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, "
           "10px) 100%, 0% 100%); }\n#title { font-size: 18px !important; }\n</style>\n"
           "<script type=\"text/ecmascript\"><![CDATA[\n// Hacky disabling of built-in zoom() functionality:\n"
           "function zoom(obj) {}\n]]></script>\n</svg>\n";
  }();
  return content;
}

// The name is added only when a label is known: thread 42 of process 42, labelled "loader", reads
// "Thread 42: loader (main thread)".
std::string thread_heading(const ThreadKey& key, const TimelineLabels& labels) {
  std::string heading = "Thread " + std::to_string(key.second.value);
  if (auto name = labels.threads.find(key); name != labels.threads.end()) heading += ": " + name->second;
  // On Linux a process's main thread has the process id as its thread id.
  if (key.second.value == key.first.value) heading += " (main thread)";
  return heading;
}

std::string process_heading(ProcessUid process, const TimelineLabels& labels) {
  std::string heading = "Process " + std::to_string(process.value);
  if (auto command = labels.processes.find(process); command != labels.processes.end()) {
    heading += ": " + command->second;
  }
  return heading;
}

std::vector<TimelineHTMLElement> dump_timelines(const ThreadTimelineData& threads, const NativeTimelineData& natives,
                                                const TimelineLabels& labels, const PrintContext& print) {
  // Entries per process, processes in the order first met.
  std::vector<std::pair<ProcessUid, std::vector<TimelineHTMLElement>>> processes;
  // Finds the process's entry list or appends an empty one. The reference holds only until the
  // next call, since appending may move the lists, so callers use it at once.
  auto entries_of = [&](ProcessUid process) -> std::vector<TimelineHTMLElement>& {
    for (auto& [p, entries] : processes) {
      if (p == process) return entries;
    }
    return processes.emplace_back(process, std::vector<TimelineHTMLElement>{}).second;
  };

  const std::vector<uint64_t> bounds = threads.point_boundaries_us();
  const render::flamegraph::Options options = timeline_options();
  uint32_t n = 0;
  for (const auto& [key, points] : threads.data) {
    n = saturating_increment(n);
    std::string title = thread_heading(key, labels);
    std::vector<std::string> lines;
    lines.reserve(points.size());
    // Newest first: the flame chart reverses its input, so time runs left to right.
    for (size_t i = points.size(); i-- > 0;) {
      const CallstackWithStatus* it = &points[i];
      // Point i lasts from bounds[i] to bounds[i + 1]; with bounds 0, 10000, 25000, point 1 gets
      // 15000. A point with no later boundary gets 0.
      const std::string width = std::to_string(i + 1 < bounds.size() ? bounds[i + 1] - bounds[i] : 0);
      if (const auto* sampled = std::get_if<Sampled>(it)) {
        memtrack::Callstack cleaned = print.cleaner.cleanup(*sampled->callstack);
        std::string line = cleaned.as_string(true, print.functions, ";", print.lines);
        // The status goes last, as the innermost frame, and the width follows after a space.
        line += ';';
        line += status_frame(sampled->status);
        lines.push_back(line + " " + width);
      } else if (std::holds_alternative<Unstarted>(*it)) {
        lines.push_back(std::string(STATUS_UNSTARTED) + " " + width);
      } else {
        lines.push_back(std::string(STATUS_DEAD) + " " + width);
      }
    }
    std::string svg;
    try {
      svg = memtrack::get_flamegraph_with_options(lines, true, options, std::nullopt);
    } catch (const std::exception& e) {
      throw Error("Failed to generate callstack timeline", Error(e.what()));
    }
    // Only valid UTF-8 is edited; other output is stored as the renderer returned it.
    if (memtrack::utf8::is_valid(svg)) {
      memtrack::replace_all(svg, "</svg></svg>", extra_content_for_timeline_svg());
      // In quotes, monospace would name a particular font; unquoted, it is the CSS generic family.
      memtrack::replace_all(svg, "font-family:\"monospace\";", "font-family:monospace;");
    }
    std::string path = "performance/thread-" + std::to_string(n) + ".svg";
    try {
      print.sink.add_file(path, svg);
    } catch (const std::exception&) {
    }
    entries_of(key.first).push_back(ThreadTimeline{std::move(title), std::move(path)});
  }

  uint32_t m = 0;
  for (const auto& [key, points] : natives.data) {
    // Counted before the empty check, so a chart without data leaves a gap: if the second of three
    // is empty, the files are numbered 1 and 3.
    m = saturating_increment(m);
    NativeThreadStatusCountTimeline chart(points, natives.times, natives.duration_us(),
                                          shared_library_name(key.second, print.functions));
    if (!chart.has_data()) continue;
    std::string title = chart.shared_library() + " threads";
    std::string svg;
    try {
      svg = chart.to_svg();
    } catch (const Error& e) {
      throw Error("Failed to generate native threadstatus count SVG", e);
    }
    std::string path = "performance/nativethreads-" + std::to_string(m) + ".svg";
    print.sink.add_file(path, svg);
    std::string json;
    try {
      json = chart.to_json();
    } catch (const std::exception& e) {
      throw Error("Failed to generate native threadstatus count JSON", Error(e.what()));
    }
    print.sink.add_file("performance/nativethreads-" + std::to_string(m) + ".json", json);
    // This loop runs after the thread loop, so a process's library charts follow all its thread
    // charts, and a process with only native threads comes after those with thread charts.
    entries_of(key.first).push_back(NativeThreadsTimeline{std::move(title), std::move(path)});
  }

  std::vector<TimelineHTMLElement> result;
  for (auto& [process, entries] : processes) {
    // Processes enter the list only with their first chart, so no header stands without an entry
    // below it.
    result.push_back(ProcessHeader{process_heading(process, labels)});
    for (auto& entry : entries) result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace corvelant::performance
