#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memtrack/flamegraph/flamegraph.h"
#include "memtrack/output_sink.h"
#include "src/performance/sampler.h"

// The performance files of a finished job's report, and the timeline
// entries of its page.
namespace corvelant::performance {

// What the report writer hands the graphs to print call stacks.
struct PrintContext {
  memtrack::OutputSink& sink;
  const memtrack::ReadFunctionLocations& functions;
  const memtrack::LineCacher& lines;
  const memtrack::CallstackCleaner& cleaner;
  // Folded lines of time spent elsewhere (a cluster's workers), added to
  // the runtime flame graphs.
  const std::vector<std::string>* other_runtime_lines = nullptr;
};

// A native thread pool of one process, for the summary.
struct PoolSummary {
  std::string process;  // the process's heading
  std::string library;
  double cpu_seconds = 0;
  double mean_on_cpu = 0;  // threads on a CPU, on average
  uint32_t max_threads = 0;
};

// What the page and the summary say about the timelines.
struct TimelineSection {
  uint64_t duration_ms = 0;  // the length of the time axis
  uint64_t point_ms = 0;     // the time one point of a timeline typically stands for
  std::vector<PoolSummary> pools;
};

// Writes "performance.prof", "performance.svg", "performance-reversed.svg",
// and the timelines' data ("performance/timelines.json", and the same as a
// script the page loads, "performance/timelines.js"). Runs after the sampler
// was joined; leaves both timelines empty again.
// `process_peaks`: the most each process held, by pid; `amend_timelines`
// adds to the timelines' document (a cluster's workers) before it is written.
TimelineSection dump_profile(PerformanceTrackerInner& inner, const PrintContext& print,
                             const std::map<uint32_t, uint64_t>& process_peaks = {},
                             const std::function<void(nlohmann::ordered_json&)>& amend_timelines = {});

// The runtime flame graphs and their folded text.
void dump_flamegraphs(const CallstackCounts& counts, const PrintContext& print);

using ThreadTimelineData = Timeline<ThreadKey, CallstackWithStatus>;
using NativeTimelineData = Timeline<NativeKey, ThreadStatusCounts>;

}  // namespace corvelant::performance
