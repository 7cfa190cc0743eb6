/*
 * Turns what the sampler gathered into the report's performance files and returns the figures
 * quoted about the timelines. The flame graphs come first, from the call stack counts; then both
 * sample timelines are taken out of the tracker, finished and merged by timeline_document into one
 * JSON document. The pool summary is read back from that document, so it rests on the same rounded
 * counts the page shows.
 */
#include "src/performance/report/dump_profile.h"

#include "src/performance/report/timeline_data.h"
#include "src/util/error.h"

namespace corvelant::performance {
namespace {

// Needs the keys timeline_document writes: a lookup in a const document does not create a missing
// one. The mean weighs every point alike, so 0.5, 1.5 and 1 running threads give 1.
std::vector<PoolSummary> pool_summaries(const nlohmann::ordered_json& document) {
  std::vector<PoolSummary> pools;
  for (const auto& process : document["processes"]) {
    for (const auto& pool : process["pools"]) {
      PoolSummary summary{process["title"], pool["library"], pool["cpu_seconds"], 0, pool["max_threads"]};
      const auto& running = pool["counts"][static_cast<size_t>(ThreadStatus::Running)];
      double sum = 0;
      for (const auto& v : running) sum += v.get<double>();
      summary.mean_on_cpu = running.empty() ? 0 : sum / static_cast<double>(running.size());
      pools.push_back(std::move(summary));
    }
  }
  return pools;
}

}  // namespace

TimelineSection dump_profile(PerformanceTrackerInner& inner, const PrintContext& print,
                             const std::map<uint32_t, uint64_t>& process_peaks,
                             const std::function<void(nlohmann::ordered_json&)>& amend_timelines) {
  std::map<NativeKey, uint64_t> native_cpu_us;
  {
    // The native CPU times are copied under the same lock as the counts are read, so both describe
    // the same moment.
    std::lock_guard lock(inner.callstack_counts_mutex);
    with_context("Failed to dump flamegraphs", [&] { dump_flamegraphs(inner.callstack_counts, print); });
    native_cpu_us = inner.native_cpu_us;
  }
  std::lock_guard threads_lock(inner.thread_samples_mutex);
  std::lock_guard natives_lock(inner.native_thread_samples_mutex);
  ThreadSamples old_threads;
  NativeThreadSamples old_natives;
  // Moves the samples out and puts fresh, empty timelines in their place.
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
  with_context("Failed to dump timelines", [&] {
    std::lock_guard memory_lock(inner.memory_series_mutex);
    auto document = timeline_document(
        {threads, natives, labels, inner.memory_series, native_cpu_us, threads.duration_us(), process_peaks}, print);
    // Taken before amend_timelines runs, so pools added there do not reach the summary.
    section.pools = pool_summaries(document);
    if (amend_timelines) amend_timelines(document);
    // Names and commands can hold bytes that are not UTF-8; replacing them keeps dump from
    // throwing.
    std::string json = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    print.sink.add_file("performance/timelines.json", json);
    // The page loads it as a script: a page opened from disk may not fetch files.
    print.sink.add_file("performance/timelines.js", "window.corvelantTimelines = " + json + ";\n");
  });
  return section;
}

}  // namespace corvelant::performance
