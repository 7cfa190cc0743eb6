#include "src/performance/report/dump_profile.h"

#include <limits>

#include "src/performance/report/time_axis.h"
#include "src/util/error.h"

namespace corvelant::performance {
namespace {

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace

std::vector<TimelineHTMLElement> dump_profile(PerformanceTrackerInner& inner, const PrintContext& print) {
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
  uint32_t period = old_threads.period();
  ThreadTimelineData threads = std::move(old_threads).finish();
  NativeTimelineData natives = std::move(old_natives).finish();

  uint64_t points = threads.data.empty() ? 0 : threads.data.front().second.size();
  uint64_t total_ms = saturating_multiply(saturating_multiply(points, period), SAMPLING_PERIOD_MS);
  return with_context("Failed to dump timelines", [&] {
    std::string axis = with_context("Failed to dump timeline axis", [&] { return dump_timeline_axis(total_ms); });
    print.sink.add_file("performance/timeline_axis.svg", axis);
    return dump_timelines(threads, natives, print);
  });
}

}  // namespace corvelant::performance
