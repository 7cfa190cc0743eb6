/*
 * Turns the collected values of a job into the HTML of the report page, and hands out the page's
 * script. render_report_page copies the plain values into one mustache data object, formatting
 * times, sizes and shares as text on the way. Helpers turn the summary tables into lists of at
 * most PAGE_ROWS entries, keeping the order the tables came in. Worker entries and graph blocks
 * are added last, and then the compiled-in index template is rendered over the whole object. No
 * state is kept between calls.
 */
#include "src/report/report_page.h"

#include <algorithm>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "src/util/error.h"

namespace corvelant::report {
namespace templates {
// A const pointer at namespace scope has internal linkage by default, so extern is needed for
// these names to link to definitions in another source file.
extern const char* const index_template;
extern const char* const flamegraph_block_template;
extern const char* const report_view_template;
}  // namespace templates

namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// How many rows of each table the page shows.
constexpr size_t PAGE_ROWS = 10;

data flamegraph_block(const char* title, const char* id, bool open) {
  data block;
  block.set("title", title);
  block.set("id", id);
  block.set("open", open);
  return block;
}

std::string seconds_text(double seconds) {
  if (seconds < 60) return fmt::format("{:.2f} s", seconds);
  return fmt::format("{}m {:02}s", static_cast<uint64_t>(seconds) / 60, static_cast<uint64_t>(seconds) % 60);
}

// A whole of zero gives a dash, so an empty job neither divides by zero nor claims 0%.
std::string share(double part, double whole) { return whole > 0 ? fmt::format("{:.1f}%", 100 * part / whole) : "–"; }

// A regular expression that finds every frame of a function in the graphs,
// whatever its line ("/file\.py:[0-9]+ \(name\)/").
std::string frames_of_function(const FunctionRow& row) {
  // The slash is escaped too because the finished pattern is delimited by slashes. File and name
  // are escaped separately, which leaves the line-number part between them working as a pattern.
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  return "/" + escaped(row.shown_file) + ":[0-9]+ \\(" + escaped(row.name) + "\\)/";
}

std::string short_file(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Shares of the headline's CPU time (all of the job's processes and
// threads, as the kernel counts them), or of the stacks' when more.
data function_rows(const SummaryTables& tables, double cpu_seconds) {
  // Taking the larger base keeps a row at or below 100%: with 2.0 s counted and 2.5 s sampled, a
  // 2.5 s row shows 100.0%, not 125.0%. Rows are inclusive, so a caller and its callee both count
  // the same time and the column can add up to more than 100%.
  const double base = std::max(cpu_seconds, tables.cpu_seconds_sampled);
  data rows{data::type::list};
  for (size_t i = 0; i < tables.functions.size() && i < PAGE_ROWS; ++i) {
    const FunctionRow& row = tables.functions[i];
    data entry;
    entry.set("seconds", seconds_text(row.seconds));
    entry.set("percent", share(row.seconds, base));
    entry.set("text", row.file.empty() ? row.name : fmt::format("{} ({}:{})", row.name, short_file(row.shown_file), row.line));
    entry.set("beside", row.spends_most_in.empty() ? std::string() : "\u2192 " + row.spends_most_in);
    // An empty file marks an import row, which has no frame of its own to look for. It searches
    // for the import machinery's function instead, which matches the imports of other modules as
    // well.
    entry.set("search", row.file.empty() ? "_find_and_load" : frames_of_function(row));
    rows.push_back(entry);
  }
  return rows;
}

// Shares of the headline's peak, the figure the page leads with.
data line_rows(const SummaryTables& tables, uint64_t peak_bytes) {
  data rows{data::type::list};
  for (size_t i = 0; i < tables.lines.size() && i < PAGE_ROWS; ++i) {
    const LineRow& row = tables.lines[i];
    data entry;
    // Without a headline peak the sampled total serves as the whole. With a peak of 4096 bytes and
    // a row of 524288, held becomes 4096 and the share 100.0%.
    const uint64_t base = peak_bytes ? peak_bytes : tables.peak_bytes_sampled;
    // No line holds more than the whole: in a job whose peak is a few KiB, a
    // line's one sampled block stands for a whole sampling interval.
    const uint64_t held = base ? std::min(row.bytes, base) : row.bytes;
    entry.set("mib", fmt::format("{:.1f} MiB", static_cast<double>(held) / (1 << 20)));
    entry.set("percent", share(static_cast<double>(held), static_cast<double>(base)));
    entry.set("text", fmt::format("{}:{} ({})", short_file(row.shown_file), row.line, row.function));
    std::string beside = row.library_line.empty() ? std::string() : "\u2190 " + row.library_line;
    // A mapping counts whole when made; what was never touched is not in RAM.
    if (row.untouched_bytes >= (1 << 20) && row.untouched_bytes * 10 >= row.bytes) {
      // The note needs both 1 MiB and a tenth of the row's unclamped bytes: a 100 MiB row gets it
      // from 10 MiB untouched.
      beside += fmt::format("{}({:.1f} MiB of it mapped but never touched)", beside.empty() ? "" : " ",
                            static_cast<double>(row.untouched_bytes) / (1 << 20));
    }
    entry.set("beside", beside);
    // Unlike the pattern for functions, this is literal text with the exact line, and it keeps the
    // full shown path where the visible text has only the file's name.
    entry.set("search", fmt::format("{}:{} ({})", row.shown_file, row.line, row.function));
    rows.push_back(entry);
  }
  return rows;
}

}  // namespace

const char* report_view_script() { return templates::report_view_template; }

std::string render_report_page(const ReportTemplate& values) {
  data page;
  page.set("version", values.version);
  page.set("job_id", values.job_id);
  page.set("job_name", values.job_name);
  page.set("started", values.started);
  page.set("finished", values.finished);
  page.set("command", values.command);
  page.set("hostname", values.hostname);
  page.set("python_version", values.python_version);
  page.set("python_executable", values.python_executable);
  page.set("os", values.os);
  page.set("available_cpus", std::to_string(values.available_cpus));
  page.set("wall_time", seconds_text(values.wall_seconds));
  page.set("cpu_time", seconds_text(values.cpu_seconds));
  page.set("peak_memory", fmt::format("{:.1f} MiB", static_cast<double>(values.peak_bytes) / (1 << 20)));
  // The key stays absent at zero, so the template can tell "none" from a size.
  if (values.reserved_bytes) {
    page.set("reserved_memory", fmt::format("{:.1f} MiB", static_cast<double>(values.reserved_bytes) / (1 << 20)));
  }
  page.set("fork_used", values.fork_used);
  {
    uint64_t total = values.python_thread_samples, missed = values.stacks_not_captured;
    // In this block the local number hides the share function. No samples at all reads as "0 of 0
    // (0.00 %)".
    double share = total ? 100.0 * static_cast<double>(missed) / static_cast<double>(total) : 0.0;
    page.set("stacks_not_captured", fmt::format("{} of {} ({:.2f} %)", missed, total, share));
  }
  if (*VERSION_CHECK_URL) page.set("version_check_url", VERSION_CHECK_URL);
  page.set("has_functions", !values.tables.functions.empty());
  page.set("functions", function_rows(values.tables, values.cpu_seconds));
  page.set("has_lines", !values.tables.lines.empty());
  page.set("lines", line_rows(values.tables, values.peak_bytes));
  page.set("timeline_point_ms", std::to_string(values.timeline_point_ms));
  if (values.workers.is_array() && !values.workers.empty()) {
    data workers{data::type::list};
    for (const auto& worker : values.workers) {
      data entry;
      // value() falls back to its default only when the key is missing; a worker that is not an
      // object, or a key holding another type, null included, makes it throw.
      entry.set("name", worker.value("name", std::string()));
      entry.set("host", worker.value("host", std::string()));
      entry.set("address", worker.value("address", std::string()));
      entry.set("status", worker.value("status", std::string()));
      // The sign is always printed: 0.0123 s becomes "+12.3 ms".
      entry.set("offset", fmt::format("{:+.1f} ms", worker.value("clock_offset_s", 0.0) * 1000));
      // Figures only for a worker whose part came: the rest have none of their own.
      const std::string report = worker.value("report", std::string());
      if (!report.empty()) {
        entry.set("report", report);
        entry.set("cpu", seconds_text(worker.value("cpu_seconds", 0.0)));
        entry.set("peak",
                  fmt::format("{:.1f} MiB", static_cast<double>(worker.value("peak_bytes", uint64_t{0})) / (1 << 20)));
      }
      workers.push_back(entry);
    }
    page.set("workers", workers);
    page.set("has_workers", true);
  }
  data memory{data::type::list};
  memory.push_back(flamegraph_block("Normal memory graph", "peak-memory", true));
  memory.push_back(flamegraph_block("Reversed memory graph", "peak-memory-reversed", false));
  page.set("memory_graphs", memory);
  data runtime{data::type::list};
  runtime.push_back(flamegraph_block("Combined threads flamegraph", "performance", false));
  runtime.push_back(flamegraph_block("Reversed threads flamegraph", "performance-reversed", false));
  page.set("runtime_graphs", runtime);
  // Both graph lists can share this one block template, which the renderer fetches by name through
  // the callback.
  page.set("flamegraph_block", kainjow::mustache::partial([] { return std::string(templates::flamegraph_block_template); }));

  mustache renderer(templates::index_template);
  // The constructor parses the template, so a syntax error shows up here, before any output.
  if (!renderer.is_valid()) throw Error("The report page template is invalid: " + renderer.error_message());
  std::string html;
  html.reserve(16 * 1024);
  renderer.render(page, [&html](const std::string& text) { html += text; });
  // Rendering can fail after part of the text was already appended; throwing keeps a truncated
  // page from being returned.
  if (!renderer.is_valid()) throw Error("Failed to render the report page: " + renderer.error_message());
  return html;
}

}  // namespace corvelant::report
