#include "src/report/report_page.h"

#include <type_traits>

#include <kainjow/mustache.hpp>

#include "src/util/error.h"

namespace corvelant::report {
namespace templates {
extern const char* const index_template;
extern const char* const flamegraph_block_template;
}  // namespace templates

namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

data flamegraph_block(const char* title, const char* id, bool open) {
  data block;
  block.set("title", title);
  block.set("id", id);
  block.set("open", open);
  return block;
}

data timeline_entry(const performance::TimelineHTMLElement& element) {
  data entry;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        data fields;
        fields.set("title", e.title);
        if constexpr (std::is_same_v<E, performance::ProcessHeader>) {
          entry.set("process_header", fields);
        } else {
          fields.set("svg_path", e.svg_path);
          entry.set(std::is_same_v<E, performance::ThreadTimeline> ? "thread_timeline" : "native_timeline", fields);
        }
      },
      element);
  return entry;
}

}  // namespace

std::string render_report_page(const ReportTemplate& values) {
  data page;
  page.set("version", values.version);
  page.set("job_id", values.job_id);
  page.set("started", values.started);
  page.set("finished", values.finished);
  page.set("command", values.command);
  page.set("hostname", values.hostname);
  page.set("python_version", values.python_version);
  page.set("python_executable", values.python_executable);
  page.set("os", values.os);
  page.set("available_cpus", std::to_string(values.available_cpus));
  page.set("fork_used", values.fork_used);
  if (*VERSION_CHECK_URL) page.set("version_check_url", VERSION_CHECK_URL);
  data timelines{data::type::list};
  for (const auto& element : values.timelines) timelines.push_back(timeline_entry(element));
  page.set("timelines", timelines);
  page.set("timeline_point_ms", std::to_string(values.timeline_point_ms));
  if (values.memory_chart) page.set("memory_chart", data("svg_path", *values.memory_chart));
  data memory{data::type::list};
  memory.push_back(flamegraph_block("Normal memory graph", "peak-memory", true));
  memory.push_back(flamegraph_block("Reversed memory graph", "peak-memory-reversed", false));
  page.set("memory_graphs", memory);
  data runtime{data::type::list};
  runtime.push_back(flamegraph_block("Combined threads flamegraph", "performance", false));
  runtime.push_back(flamegraph_block("Reversed threads flamegraph", "performance-reversed", false));
  page.set("runtime_graphs", runtime);
  page.set("flamegraph_block", kainjow::mustache::partial([] { return std::string(templates::flamegraph_block_template); }));

  mustache renderer(templates::index_template);
  if (!renderer.is_valid()) throw Error("The report page template is invalid: " + renderer.error_message());
  std::string html;
  html.reserve(3 * 1024);
  renderer.render(page, [&html](const std::string& text) { html += text; });
  if (!renderer.is_valid()) throw Error("Failed to render the report page: " + renderer.error_message());
  return html;
}

}  // namespace corvelant::report
