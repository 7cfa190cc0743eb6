#include "src/performance/report/dump_profile.h"

#include "src/performance/report/memory_chart.h"
#include "src/performance/report/time_axis.h"
#include "src/util/error.h"

namespace corvelant::performance {
TimelineSection dump_profile(PerformanceTrackerInner& inner, const PrintContext& print) {
  {
    std::lock_guard lock(inner.callstack_counts_mutex);
    with_context("Failed to dump flamegraphs", [&] { dump_flamegraphs(inner.callstack_counts, print); });
  }
  std::lock_guard threads_lock(inner.thread_samples_mutex);
  std::lock_guard natives_lock(inner.native_thread_samples_mutex);
  ThreadSamples old_threads;
  NativeThreadSamples old_natives;
  std::swap(old_threads, inner.thread_samples);
  std::swap(old_natives, inner.native_thread_samples);
  TimelineLabels labels;
  {
    std::lock_guard names_lock(inner.names_mutex);
    labels = inner.labels;
  }
  ThreadTimelineData threads = std::move(old_threads).finish();
  NativeTimelineData natives = std::move(old_natives).finish();

  TimelineSection section;
  section.duration_ms = threads.duration_us() / 1000;
  section.point_ms = threads.typical_point_us() / 1000;
  section.elements = with_context("Failed to dump timelines", [&] {
    std::string axis =
        with_context("Failed to dump timeline axis", [&] { return dump_timeline_axis(section.duration_ms); });
    print.sink.add_file("performance/timeline_axis.svg", axis);
    std::lock_guard memory_lock(inner.memory_series_mutex);
    if (has_memory_chart(inner.memory_series)) {
      const uint64_t duration_us = threads.duration_us();
      print.sink.add_file("performance/memory-over-time.svg", with_context("Failed to draw memory over time", [&] {
                            return memory_chart_svg(inner.memory_series, duration_us);
                          }));
      print.sink.add_file("performance/memory-over-time.json", memory_series_json(inner.memory_series, duration_us));
      section.memory_chart = "performance/memory-over-time.svg";
    }
    return dump_timelines(threads, natives, labels, print);
  });
  return section;
}

}  // namespace corvelant::performance
