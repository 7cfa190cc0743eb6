#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "src/performance/gil_waits.h"
#include "src/native_thread/thread_registry.h"
#include "src/performance/process_record.h"
#include "src/performance/records.h"
#include "src/performance/resident_memory.h"
#include "src/performance/time_booking.h"
#include "src/performance/memory_gauge.h"
#include "src/performance/timeline/job_samples.h"
#include "src/performance/timeline/memory_series.h"
#include "src/python/thread_frames.h"
#include "src/util/thread.h"

// The sampler: every 47 ms, the Python call stack and kernel state of
// every thread of this process and of its connected children, folded into
// runtime counts and bounded timelines.
namespace corvelant::performance {

inline constexpr uint64_t SAMPLING_PERIOD_US = 47'000;
// All bits set: native threads that no registered pthread_create started.
inline constexpr memtrack::FunctionId UNREGISTERED_THREADS = memtrack::FunctionId::of(UINT64_MAX);

// The file of the one frame a thread's sample has when its Python frames
// could not be read consistently.
inline constexpr std::string_view STACK_NOT_CAPTURED_FILE = "<stack not captured>";
// Under the stack that started a thread which ended before any sample saw it.
inline constexpr std::string_view SHORT_LIVED_THREAD_FILE = "<short-lived thread>";

// The stack such a sample has; the same in every process of a job.
memtrack::Callstack not_captured_stack();

using ThreadSamples = JobSamples<ThreadKey, CallstackWithStatus, RandomChoice, CallstackLifecycle>;
using NativeThreadSamples = JobSamples<NativeKey, ThreadStatusCounts, MeanThreadStatusCount, CountsLifecycle>;
using ThreadSlice = std::vector<std::pair<ThreadKey, CallstackWithStatus>>;

// What the timelines' headings say: the last name each thread was seen
// with, and each process's command.
struct TimelineLabels {
  std::map<ThreadKey, std::string> threads;
  std::map<ProcessUid, std::string> processes;
};
using NativeSlice = std::vector<std::pair<NativeKey, ThreadStatusCounts>>;

// Reads thread states from /proc, and keeps each thread's clock. Its lock
// comes first when the sampler nests locks: this reader, then the
// Python-stack registry, then the native-thread registry.
class SystemReader {
 public:
  std::mutex mutex;
  // Each thread's scheduling totals at its last sample.
  std::map<GlobalThreadId, SchedulerTotals> clocks;
  python::ThreadStackReader stacks;
  // The last sample's record: what a task that has not run since keeps.
  std::optional<ProcessRecord> last_record;
  // The thread registry as of the last sample: while it stays the same, no
  // thread of the program's started or ended.
  std::optional<native_thread::NativeThreadsIdentifier> last_origins;
  GilWaits gil_waits;
  ResidentReading resident;
  // Threads seen once without a registration: a thread just started has
  // not made its own yet, and is waited for one sample before it counts
  // as of unknown origin.
  std::set<GlobalThreadId> unregistered_once;
};

// The sample of the calling process. `system` must be locked by the caller.
ProcessPerformanceSample current_process(SystemReader& system);

// Samples of the connected child processes, when this process leads a
// multi-process job; installed by the parent side of the IPC channel. The
// requests go out at once; the future holds what arrived by the deadline.
using PendingChildSamples = std::future<std::vector<ProcessPerformanceSample>>;
using ChildrenSampler = PendingChildSamples (*)();
void set_children_sampler(ChildrenSampler sampler);

// State shared between a job and its sampler thread; each field has its
// own lock.
class PerformanceTrackerInner {
 public:
  void add_all_samples();
  // Sampling rounds taken so far: each stands for elapsed_us() / rounds.
  std::atomic<uint64_t> rounds{0};
  // Python threads' samples, and those whose stack could not be read.
  std::atomic<uint64_t> python_thread_samples{0};
  std::atomic<uint64_t> stacks_not_captured{0};
  void add_process_callstack_samples(ProcessUid process, std::vector<PythonThreadSample> threads, ThreadSlice& slice,
                                     uint64_t at_us);
  void note_names(const ProcessPerformanceSample& sample);

  bool is_running() const { return !finished_.load(); }
  // Sets the flag and wakes the sampler, which takes the job's last sample
  // at once instead of waiting out the rest of a period.
  void finish();
  // Sleeps until `until`; returns early (false) once finished.
  bool sleep_until_unless_finished(std::chrono::steady_clock::time_point until);
  // Microseconds since the job's sampling started: the report's time base.
  uint64_t elapsed_us() const;

  std::mutex callstack_counts_mutex;
  CallstackCounts callstack_counts;
  // When each thread was last sampled (the time its next sample stands
  // for starts there), and the CPU time of each process's native pools.
  std::map<ThreadKey, uint64_t> last_sampled_us;
  // Where each thread's time between its samples goes.
  ThreadTimeBooking booking{callstack_counts};
  // Books the CPU time of threads that ended since their last sample.
  void add_ended_threads(ProcessUid process, std::vector<EndedPythonThread> ended, uint64_t at_us);
  uint64_t last_slice_us = 0;
  std::map<NativeKey, uint64_t> native_cpu_us;
  std::mutex names_mutex;
  TimelineLabels labels;
  std::mutex memory_series_mutex;
  MemorySeries memory_series;
  std::mutex thread_samples_mutex;
  ThreadSamples thread_samples;
  std::mutex native_thread_samples_mutex;
  NativeThreadSamples native_thread_samples;
  SystemReader system;

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> finished_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

class PerformanceTracker {
 public:
  // Starts the sampler thread "PerformanceTracker"; an internal failure when
  // it cannot.
  PerformanceTracker();
  ~PerformanceTracker();
  PerformanceTracker(const PerformanceTracker&) = delete;
  PerformanceTracker& operator=(const PerformanceTracker&) = delete;

  void stop() { inner_->finish(); }
  // Waits for the sampler thread; a second call returns at once.
  void join();

  PerformanceTrackerInner& inner() { return *inner_; }

 private:
  std::shared_ptr<PerformanceTrackerInner> inner_;
  std::mutex sampler_mutex_;
  std::optional<OwnThread> sampler_;
};

}  // namespace corvelant::performance
