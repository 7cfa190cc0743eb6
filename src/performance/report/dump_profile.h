#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memtrack/flamegraph/flamegraph.h"
#include "memtrack/output_sink.h"
#include "src/performance/report/timeline_element.h"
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
};

// What the page says about the timelines it shows.
struct TimelineSection {
  std::vector<TimelineHTMLElement> elements;
  uint64_t duration_ms = 0;  // the length of the time axis
  uint64_t point_ms = 0;     // the time one point of a timeline typically stands for
  std::optional<std::string> memory_chart;  // its path, when there is one
};

// Writes "performance.prof", "performance.svg", "performance-reversed.svg",
// the time axis, the thread timelines and the native-thread charts, and
// returns the timeline entries. Runs after the sampler was joined; leaves
// both timelines empty again.
TimelineSection dump_profile(PerformanceTrackerInner& inner, const PrintContext& print);

// The runtime flame graphs and their folded text.
void dump_flamegraphs(const CallstackCounts& counts, const PrintContext& print);

using ThreadTimelineData = Timeline<ThreadKey, CallstackWithStatus>;
using NativeTimelineData = Timeline<NativeKey, ThreadStatusCounts>;

// Headings name each process ("Process PID: command") and thread ("Thread
// TID: name", the main thread marked).
std::vector<TimelineHTMLElement> dump_timelines(const ThreadTimelineData& threads, const NativeTimelineData& natives,
                                                const TimelineLabels& labels, const PrintContext& print);

// Closes the renderer's inner frame container, then adds the timeline style
// sheet and a script that disables zooming, and closes the document.
const std::string& extra_content_for_timeline_svg();

}  // namespace corvelant::performance
