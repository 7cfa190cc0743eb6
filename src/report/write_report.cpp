/*
 * Turns the state left by a finished job into the files of its report. Memory and performance data
 * come from the two trackers, are cleaned by the one stack cleanup they share, and are joined with
 * the parts the cluster's workers sent. The memory and performance files go into the sink first,
 * because the performance step also yields the cluster's peak, the pools and the timeline spacing
 * that the later steps read. The same totals and tables then feed both summary.json and the HTML
 * page, so the two agree.
 */
#include "src/report/write_report.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "memtrack/memorytracking/memory_files.h"
#include "src/lib/initialization.h"
#include "src/performance/report/dump_profile.h"
#include "src/report/cluster_stacks.h"
#include "src/report/cluster_timelines.h"
#include "src/python/line_cacher.h"
#include "src/report/fork_flag.h"
#include "src/report/help_pages.h"
#include "src/report/report_page.h"
#include "src/report/summary_tables.h"
#include "src/report/system_info.h"

namespace corvelant::report {
namespace {

// Rows kept of each table: the summary's --top can ask for this many.
constexpr size_t SUMMARY_ROWS = 100;

// Gathers three weighted stack lists, for CPU, peak memory and untouched memory, and has
// summary_tables() rank them. Stacks are appended as they come: two that clean up to the same
// frames stay separate entries here.
SummaryTables summary_tables_of(memory::TrackerState& state, performance::PerformanceTracker& performance,
                                const memtrack::ReadFunctionLocations& job_functions,
                                const std::vector<ClusterPart>& cluster_parts) {
  // A cluster's workers ran the program's tasks: their functions are the
  // program's too.
  ClusterStacks functions(cluster_parts, job_functions);
  // CPU starts from the workers' stacks and this process's are added to it. Memory starts empty,
  // so it holds this process's stacks alone.
  WeightedStacks cpu = functions.cpu_us(), memory;
  {
    auto& inner = performance.inner();
    // The lock covers the whole walk of the map, and the enclosing block drops it before the
    // memory stacks are read.
    std::lock_guard lock(inner.callstack_counts_mutex);
    for (const auto& [key, us] : inner.callstack_counts) {
      // Only time spent running counts as CPU; the map's other thread states are left out.
      if (key.status == performance::ThreadStatus::Running) cpu.emplace_back(state.cleanup.cleanup(*key.callstack), us);
    }
  }
  for (const auto& [stack, bytes] : state.tracker.useful_callstacks(memtrack::PeakOrCurrent::Peak)) {
    memory.emplace_back(state.cleanup.cleanup(stack), bytes);
  }
  WeightedStacks untouched;
  for (const auto& [stack, bytes] : state.tracker.untouched_callstacks_at_peak()) {
    untouched.emplace_back(state.cleanup.cleanup(stack), bytes);
  }
  auto first_line = [&](memtrack::FunctionId id) {
    uint32_t line = functions.first_line(id);
    return line ? line : state.cleanup.first_line_of(id);
  };
  return summary_tables(cpu, memory, functions, first_line, SUMMARY_ROWS, untouched);
}

}  // namespace

void write_report(memory::TrackerState& state, performance::PerformanceTracker& performance,
                  memtrack::OutputSink& sink, const std::string& job_id, const std::string& command,
                  std::chrono::system_clock::time_point started, std::chrono::system_clock::time_point ended,
                  double cpu_seconds, const std::vector<ClusterPart>& cluster_parts) {
  const std::string finished = rfc3339_utc(ended);
  python::PythonLineCacher lines;
  // One snapshot serves the renamed files, the performance files and the summary tables, so all of
  // them resolve function ids against the same table.
  auto functions = state.tracker.functions().snapshot();
  // A profiled notebook cell's stacks start at the cell.
  state.cleanup.set_entry_files(functions->renamed_files());
  // A cluster's workers each at their own peak, under their own frame.
  const uint64_t workers_peak = cluster_peak_bytes(cluster_parts);
  memtrack::write_memory_files(state.tracker, state.cleanup, sink, lines,
                               cluster_lines(cluster_parts, "peak-memory.prof"), workers_peak);
  const std::vector<std::string> worker_runtime = cluster_lines(cluster_parts, "performance.prof");
  const double started_s = std::chrono::duration<double>(started.time_since_epoch()).count();
  // Filled in by the callback below while dump_profile() runs, so it must not be read before that
  // call returns.
  uint64_t cluster_peak = 0;
  auto section = performance::dump_profile(
      performance.inner(), {sink, *functions, lines, state.cleanup, &worker_runtime}, state.tracker.process_peaks(),
      [&](nlohmann::ordered_json& timelines) {
        cluster_peak = merge_cluster_timelines(timelines, cluster_parts, started_s);
      });
  // With a cluster's workers, the job's peak is the cluster's (on the
  // memory chart's points).
  const uint64_t peak_bytes = std::max(state.tracker.get_peak_allocated_bytes(), cluster_peak);

  // What the terminal summary needs beyond the folded stacks.
  const double wall_seconds = std::chrono::duration<double>(ended - started).count();
  const uint64_t rounds = performance.inner().rounds.load();
  nlohmann::ordered_json summary;
  // The system clock can be set back during a job, which would make the difference negative; it is
  // then shown as 0.
  summary["wall_seconds"] = wall_seconds < 0 ? 0.0 : wall_seconds;
  // Mean time per sampling round: 20,000,000 us over 2,000 rounds gives 0.01 s. A job that ended
  // before the first round gets 0 instead of a division by zero.
  summary["sample_seconds"] =
      rounds ? static_cast<double>(performance.inner().elapsed_us()) / 1e6 / static_cast<double>(rounds) : 0.0;
  // performance.prof counts microseconds of each state, as the kernel
  // counted them (reports before this counted samples).
  summary["prof_unit"] = "us";
  summary["cpu_seconds"] = cpu_seconds < 0 ? 0.0 : cpu_seconds;
  summary["peak_bytes"] = peak_bytes;
  summary["reserved_bytes"] = state.tracker.reserved_peak_bytes();
  summary["job_id"] = job_id;
  summary["python"] = lib::python_executable();
  summary["python_thread_samples"] = performance.inner().python_thread_samples.load();
  summary["stacks_not_captured"] = performance.inner().stacks_not_captured.load();
  SummaryTables tables = summary_tables_of(state, performance, *functions, cluster_parts);
  // Must come before the tables are moved into the page further down, as must the read of
  // peak_bytes_sampled.
  summary["tables"] = to_json(tables);
  // The peak in allocator bytes less the bytes the program's stacks asked for.
  const uint64_t own_peak = state.tracker.get_peak_allocated_bytes();
  // Uses this process's own peak, not the cluster's, because the memory stacks are this process's
  // too. With a peak of 1,000 bytes and 900 sampled the surplus is 100; with 1,100 sampled it is
  // 0, where the unsigned subtraction would wrap to a huge number.
  summary["allocator_surplus_bytes"] = own_peak > tables.peak_bytes_sampled ? own_peak - tables.peak_bytes_sampled : 0;
  nlohmann::ordered_json pools = nlohmann::ordered_json::array();
  for (const auto& pool : section.pools) {
    // The braces of name and value pairs make one JSON object per pool, and its keys keep this
    // order.
    pools.push_back({{"process", pool.process}, {"library", pool.library}, {"cpu_seconds", pool.cpu_seconds},
                     {"mean_on_cpu", pool.mean_on_cpu}, {"max_threads", pool.max_threads}});
  }
  summary["native_pools"] = std::move(pools);
  // Without workers this stays a JSON null: the summary then has no "workers" key at all, while
  // the page is handed the null.
  const nlohmann::ordered_json workers = cluster_parts.empty() ? nlohmann::ordered_json() : cluster_summary(cluster_parts);
  if (!cluster_parts.empty()) summary["workers"] = workers;
  sink.add_file("summary.json", summary.dump());

  ReportTemplate page;
  page.version = CORVELANT_VERSION;
  page.job_id = job_id;
  page.started = rfc3339_utc(started);
  page.finished = finished;
  page.command = command;
  page.hostname = host_name().value_or("?");
  page.python_version = lib::python_version();
  page.python_executable = lib::python_executable();
  page.python_thread_samples = performance.inner().python_thread_samples.load();
  page.stacks_not_captured = performance.inner().stacks_not_captured.load();
  page.os = os_description();
  page.available_cpus = available_cpus();
  page.job_name = job_id;
  page.wall_seconds = wall_seconds < 0 ? 0.0 : wall_seconds;
  page.cpu_seconds = cpu_seconds < 0 ? 0.0 : cpu_seconds;
  page.peak_bytes = peak_bytes;
  page.reserved_bytes = state.tracker.reserved_peak_bytes();
  page.tables = std::move(tables);
  page.timeline_point_ms = section.point_ms;
  page.fork_used = forked_subprocess_ever_used();
  page.workers = workers;
  add_cluster_files(cluster_parts, sink);
  for (const HelpPage& help : help_pages()) sink.add_file("help/" + std::string(help.name), std::string(help.html));
  sink.add_file("report-view.js", report_view_script());
  // Added last, so an error in any step above leaves the sink without a page.
  sink.add_file("index.html", render_report_page(page));
}

}  // namespace corvelant::report
