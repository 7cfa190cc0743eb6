#include "src/performance/sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "src/diagnostics/failure.h"
#include "src/diagnostics/profiling_broken.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native_thread/thread_registry.h"
#include "src/performance/departed_threads.h"
#include "src/performance/gil_waits.h"
#include "src/performance/procfs.h"
#include "src/performance/resident_memory.h"
#include "src/performance/thread_names.h"
#include "src/python/function_id.h"
#include "src/python/thread_frames.h"

namespace corvelant::performance {
namespace {

std::atomic<ChildrenSampler> children_sampler{nullptr};

void fold_native_counts(const ProcessPerformanceSample& sample, NativeSlice& natives,
                        std::map<NativeKey, uint64_t>& cpu_us) {
  for (const auto& [id, counts] : sample.native_status_counts) natives.emplace_back(NativeKey{sample.process, id}, counts);
  for (const auto& [id, us] : sample.native_cpu_us) cpu_us[NativeKey{sample.process, id}] += us;
}

// One sample when the job starts, one per period (at a fixed rate; a sample
// that overruns is followed at once and missed periods are not made up), and
// a last one when the job finishes, so even a job shorter than a period has
// its beginning and its end on the timeline.
void run_sampler(const std::shared_ptr<PerformanceTrackerInner>& inner) {
  memory::NoTracking guard;  // nothing the sampler allocates is the program's
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  while (!ProfilingBroken::is_broken()) {
    inner->add_all_samples();
    if (!inner->is_running()) return;
    next = std::max(next + std::chrono::microseconds(SAMPLING_PERIOD_US), clock::now());
    inner->sleep_until_unless_finished(next);
  }
}

}  // namespace

void set_children_sampler(ChildrenSampler sampler) { children_sampler.store(sampler); }

namespace {
std::atomic<MemoryGauge> installed_memory_gauge{nullptr};

}  // namespace

void set_memory_gauge(MemoryGauge gauge) { installed_memory_gauge.store(gauge); }
MemoryGauge memory_gauge() { return installed_memory_gauge.load(); }

void PerformanceTrackerInner::finish() {
  {
    std::lock_guard lock(wake_mutex_);
    finished_.store(true);
  }
  wake_.notify_all();
}

bool PerformanceTrackerInner::sleep_until_unless_finished(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(wake_mutex_);
  return !wake_.wait_until(lock, until, [this] { return finished_.load(); });
}

uint64_t PerformanceTrackerInner::elapsed_us() const {
  auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

namespace {

uint64_t elapsed_us_between(uint64_t earlier_ns, uint64_t later_ns) {
  return later_ns > earlier_ns ? (later_ns - earlier_ns) / 1000 : 0;
}

// The thread's times since its previous sample (since it started, at the
// first), and its state now: a runnable thread is on a CPU or queued for
// one as the record saw it.
ThreadTimes advance_clock(SystemReader& system, GlobalThreadId tid, const ProcessRecord& record, char letter,
                          ThreadStatus& status) {
  ThreadTimes times;
  auto found = record.task_times.find(tid);
  if (found == record.task_times.end()) return times;
  auto [clock, first] = system.clocks.try_emplace(tid);
  const SchedulerTotals& now = found->second;
  times.on_cpu_us = elapsed_us_between(first ? 0 : clock->second.on_cpu_ns, now.on_cpu_ns);
  times.waiting_for_cpu_us = elapsed_us_between(first ? 0 : clock->second.run_queue_ns, now.run_queue_ns);
  clock->second = now;
  if (letter == 'R' && record.task_clocks.count(tid)) {
    status = record.on_cpu.count(tid) ? ThreadStatus::Running : ThreadStatus::WaitingForCpu;
  }
  return times;
}

// Runnable native threads count on the CPU and waiting for one by their
// share; the others by their state.
void count_native_thread(ThreadStatusCounts& counts, char letter, const ThreadTimes& times) {
  if (letter != 'R') {
    counts[static_cast<size_t>(thread_status_from_letter(letter))] += 1.0f;
    return;
  }
  uint64_t runnable = times.on_cpu_us + times.waiting_for_cpu_us;
  float share = runnable ? static_cast<float>(times.on_cpu_us) / static_cast<float>(runnable) : 1.0f;
  counts[static_cast<size_t>(ThreadStatus::Running)] += share;
  counts[static_cast<size_t>(ThreadStatus::WaitingForCpu)] += 1.0f - share;
}

}  // namespace

// A thread whose frames could not be read consistently is shown so, never
// with a wrong stack.
memtrack::Callstack not_captured_stack() {
  static const memtrack::FunctionId id =
      python::calculate_and_register_function_id(std::string(STACK_NOT_CAPTURED_FILE), "stack not captured", 0, {});
  return memtrack::Callstack::from_vec({{id, memtrack::LineNumberInfo::line_number(0)}});
}

namespace {

// The kernel's state letter for a thread of `record`.
char state_letter(const ProcessRecord& record, int pid, GlobalThreadId tid) {
  if (tid.value == static_cast<uint64_t>(pid)) return record.state;
  auto task = record.tasks.find(tid);
  return task != record.tasks.end() ? task->second : '?';
}

// Whether the thread may have run since its last sample: an idle one's
// frames are what they were then.
bool may_have_run(const std::optional<ProcessRecord>& record, GlobalThreadId tid) {
  return !record || !record->idle(tid);
}

}  // namespace

ProcessPerformanceSample current_process(SystemReader& system) {
  ProcessPerformanceSample sample;
  int pid = ::getpid();
  sample.process = ProcessUid{static_cast<uint64_t>(pid)};
  sample.command = process_command();
  sample.resident_bytes = proportional_resident_bytes(system.resident);
  std::optional<ProcessRecord> record;
  std::optional<native_thread::NativeThreadsIdentifier> origins;
  {
    // The thread list and the registry as of one moment no own thread is
    // being created in.
    std::lock_guard creating(native_thread::tid_to_dll().own_thread_creation());
    origins.emplace();
    const bool threads_changed = !system.last_origins || !origins->same_as(*system.last_origins);
    record = read_own_process_record(std::exchange(system.last_record, std::nullopt), threads_changed);
    system.last_origins = origins;
  }
  auto ran = [&](GlobalThreadId tid) { return may_have_run(record, tid); };
  std::vector<python::PythonThreadStack> read = system.stacks.read_all(ran);
  // Our own threads that ever took the GIL have an interpreter state too.
  std::erase_if(read, [&](const python::PythonThreadStack& thread) {
    return origins->get_function_id(thread.thread).kind == native_thread::NativeThreadsIdentifier::Kind::OwnThread;
  });
  std::optional<GlobalThreadId> gil_holder;
  for (const auto& thread : read) {
    if (thread.holds_gil) gil_holder = thread.thread;
  }

  const std::shared_ptr<const ThreadNames> names = thread_names();
  auto name_of = [&](GlobalThreadId tid) {
    if (auto name = names->find(tid); name != names->end()) return name->second;
    if (record) {
      if (auto kernel = record->task_names.find(tid); kernel != record->task_names.end()) return kernel->second;
    }
    return std::string();
  };
  std::set<GlobalThreadId> python_ids;
  for (const auto& thread : read) python_ids.insert(thread.thread);
  // `captured`: the stack was read, and is not "stack not captured".
  using SharedStack = std::shared_ptr<const memtrack::Callstack>;
  auto python_thread = [&](GlobalThreadId tid, SharedStack stack, bool captured) {
    char letter = record ? state_letter(*record, pid, tid) : '?';
    if (letter == 'S' && captured && !stack->calls().empty() && system.gil_waits.waits(tid, ran(tid))) {
      stack = std::make_shared<const memtrack::Callstack>(
          system.gil_waits.marked(*stack, gil_holder, gil_holder ? name_of(*gil_holder) : ""));
    }
    ThreadStatus status = thread_status_from_letter(letter);
    ThreadTimes times = record ? advance_clock(system, tid, *record, letter, status) : ThreadTimes{};
    const bool woken = status == ThreadStatus::WaitingForCpu && woken_from_a_wait(tid.value);
    // Asked after the frames were read: a sampler put off its own CPU in
    // between (a loaded machine) may find a thread that worked at the state's
    // read gone into its sleep by the frames'.
    bool left_cpu = false;
    if (status == ThreadStatus::Running) {
      auto totals = record->task_times.find(tid);
      left_cpu = totals == record->task_times.end() || left_the_cpu_since(tid.value, totals->second);
    }
    sample.python_callstacks.push_back({tid, std::move(stack), status, name_of(tid), times, woken, left_cpu});
  };
  static const SharedStack not_captured = std::make_shared<const memtrack::Callstack>(not_captured_stack());
  static const SharedStack no_frames = std::make_shared<const memtrack::Callstack>();
  for (auto& thread : read) {
    const bool captured = thread.callstack != nullptr;
    python_thread(thread.thread, captured ? std::move(thread.callstack) : not_captured, captured);
  }

  if (record) {
    for (const auto& [tid, letter] : record->tasks) {
      if (python_ids.count(tid)) continue;
      if (tid.value == static_cast<uint64_t>(pid)) {
        // The interpreter's main thread between the frames we see (before the
        // program starts, or once it has returned): a Python thread with no
        // frames, never one of the native threads.
        python_thread(tid, no_frames, false);
        continue;
      }
      auto origin = origins->get_function_id(tid);
      memtrack::FunctionId id;
      switch (origin.kind) {
        case native_thread::NativeThreadsIdentifier::Kind::NotRegistered:
          // Its time so far goes with its next sample.
          if (system.unregistered_once.insert(tid).second) continue;
          id = UNREGISTERED_THREADS;
          break;
        case native_thread::NativeThreadsIdentifier::Kind::OwnThread: continue;  // the profiler's own
        case native_thread::NativeThreadsIdentifier::Kind::Registered: id = origin.id; break;
      }
      ThreadStatus unused;
      ThreadTimes times = advance_clock(system, tid, *record, '?', unused);
      count_native_thread(sample.native_status_counts.try_emplace(id, ThreadStatusCounts{}).first->second, letter,
                          times);
      sample.native_cpu_us[id] += times.on_cpu_us;
    }
    // The program's threads that ended since the list was read last: the CPU
    // time each used since its last sample, or in all when it was never
    // sampled. Taken after the list was read, so a thread missing from it
    // is among them, and after its clock moved, so nothing counts twice.
    for (auto& ended : take_ended_threads()) {
      auto clock = system.clocks.find(ended.thread);
      const bool sampled = clock != system.clocks.end();
      if (!sampled && ended.started_by.empty()) continue;  // not a thread of the program's Python code
      uint64_t on_cpu_us = elapsed_us_between(sampled ? clock->second.on_cpu_ns : 0, ended.on_cpu_ns);
      if (sampled) system.clocks.erase(clock);
      if (on_cpu_us == 0) continue;
      sample.ended_threads.push_back({ended.thread, on_cpu_us, sampled, std::move(ended.started_by)});
    }
    // Threads that have ended are forgotten.
    std::erase_if(system.clocks, [&](const auto& entry) { return !record->tasks.count(entry.first); });
    std::erase_if(system.unregistered_once, [&](GlobalThreadId tid) { return !record->tasks.count(tid); });
    system.gil_waits.forget_all_but(record->tasks);
  }
  system.last_record = std::move(record);
  return sample;
}

void PerformanceTrackerInner::add_process_callstack_samples(ProcessUid process, std::vector<PythonThreadSample> threads,
                                                            ThreadSlice& slice, uint64_t at_us) {
  std::lock_guard lock(callstack_counts_mutex);
  const uint64_t slice_start = last_slice_us < at_us ? last_slice_us : 0;
  static const memtrack::Callstack not_captured = not_captured_stack();
  for (auto& thread : threads) {
    python_thread_samples.fetch_add(1, std::memory_order_relaxed);
    const bool captured = *thread.callstack != not_captured;
    if (!captured) stacks_not_captured.fetch_add(1, std::memory_order_relaxed);
    ThreadKey key{process, thread.thread};
    std::shared_ptr<const memtrack::Callstack> shared = std::move(thread.callstack);
    slice.emplace_back(key, Sampled{thread.status, shared});
    // The stretch this sample stands for: since the thread's previous
    // sample (a child that missed a request answers for both), split as the
    // kernel counted it: on a CPU, waiting for one, and the rest off it.
    auto [last, first] = last_sampled_us.try_emplace(key, slice_start);
    uint64_t stretch = at_us > last->second ? at_us - last->second : 0;
    if (first && stretch == 0) stretch = SAMPLING_PERIOD_US;
    last->second = at_us;
    booking.add(key, {shared, thread.status, thread.woken, captured, thread.left_cpu_before_frames}, thread.times,
                stretch, at_us, !is_running());
  }
}

namespace {

memtrack::Callstack under_short_lived_thread(memtrack::Callstack started_by) {
  static const memtrack::FunctionId id = python::calculate_and_register_function_id(
      std::string(SHORT_LIVED_THREAD_FILE), "work of a thread that ended between samples", 0, {});
  std::vector<memtrack::CallSiteId> calls = started_by.to_vec();
  calls.emplace_back(id, memtrack::LineNumberInfo::line_number(0));
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace

void PerformanceTrackerInner::add_ended_threads(ProcessUid process, std::vector<EndedPythonThread> ended,
                                                uint64_t at_us) {
  std::lock_guard lock(callstack_counts_mutex);
  for (auto& thread : ended) {
    ThreadKey key{process, thread.thread};
    if (!booking.add_end(key, thread.on_cpu_us, at_us) && !thread.sampled_before && !thread.started_by.empty()) {
      // It lived between two samples: its work is shown under the code that
      // started it.
      auto stack = std::make_shared<const memtrack::Callstack>(under_short_lived_thread(std::move(thread.started_by)));
      booking.book(stack, ThreadStatus::Running, thread.on_cpu_us);
    }
  }
}

void PerformanceTrackerInner::note_names(const ProcessPerformanceSample& sample) {
  std::lock_guard lock(names_mutex);
  // A child that starts threads without end still keeps this bounded.
  constexpr size_t MAX_LABELS = 100'000;
  if (!sample.command.empty() && labels.processes.size() < MAX_LABELS) labels.processes[sample.process] = sample.command;
  for (const auto& thread : sample.python_callstacks) {
    if (thread.name.empty()) continue;
    ThreadKey key{sample.process, thread.thread};
    // A renamed thread is shown under its last name.
    if (auto it = labels.threads.find(key); it != labels.threads.end()) {
      it->second = thread.name;
    } else if (labels.threads.size() < MAX_LABELS) {
      labels.threads.emplace(key, thread.name);
    }
  }
}

void PerformanceTrackerInner::add_all_samples() {
  ThreadSlice threads;
  NativeSlice natives;
  // The children answer while this process samples itself.
  std::optional<PendingChildSamples> children;
  if (ChildrenSampler ask_children = children_sampler.load()) children.emplace(ask_children());
  PendingMemoryReading memory;
  if (MemoryGauge gauge = memory_gauge()) memory = gauge();
  const uint64_t at_us = elapsed_us();
  MemoryPoint point{at_us, 0, 0, {}};
  auto note_resident = [&](const ProcessPerformanceSample& sample) {
    point.resident += sample.resident_bytes;
    point.processes[sample.process.value].resident = sample.resident_bytes;
  };
  ProcessPerformanceSample own;
  {
    std::lock_guard lock(system.mutex);
    own = current_process(system);
  }
  note_names(own);
  note_resident(own);
  add_process_callstack_samples(own.process, std::move(own.python_callstacks), threads, at_us);
  add_ended_threads(own.process, std::move(own.ended_threads), at_us);
  {
    std::lock_guard lock(callstack_counts_mutex);
    fold_native_counts(own, natives, native_cpu_us);
  }
  if (children) {
    for (auto& child : children->get()) {
      note_names(child);
      note_resident(child);
      add_process_callstack_samples(child.process, std::move(child.python_callstacks), threads, at_us);
      add_ended_threads(child.process, std::move(child.ended_threads), at_us);
      std::lock_guard lock(callstack_counts_mutex);
      fold_native_counts(child, natives, native_cpu_us);
    }
  }
  {
    std::lock_guard lock(callstack_counts_mutex);
    last_slice_us = at_us;
    booking.forget_unseen(at_us, last_sampled_us, !is_running());
  }
  {
    std::lock_guard lock(thread_samples_mutex);
    thread_samples.add_time_slice(std::move(threads), at_us);
  }
  std::optional<MemoryReading> reading;
  if (memory) reading = memory();
  if (reading) {
    point.tracked = reading->current;
    for (const auto& [pid, bytes] : reading->by_process) point.processes[pid].tracked = bytes;
    std::lock_guard lock(memory_series_mutex);
    memory_series.add(std::move(point), reading->peak, reading->peak_by_process);
  } else if (!memory) {
    std::lock_guard lock(memory_series_mutex);
    memory_series.add(std::move(point));
  }
  {
    std::lock_guard lock(native_thread_samples_mutex);
    native_thread_samples.add_time_slice(std::move(natives), at_us);
  }
  rounds.fetch_add(1);
}

PerformanceTracker::PerformanceTracker() {
  try {
    inner_ = std::make_shared<PerformanceTrackerInner>();
    sampler_ = OwnThread::spawn("PerformanceTracker", [inner = inner_] {
      try {
        run_sampler(inner);
      } catch (const InternalFailure&) {
        // Reported already; the sampler ends and the aggregates keep what they have.
      } catch (const std::exception& e) {
        try {
          internal_failure(std::string("sampler: ") + e.what());
        } catch (const InternalFailure&) {
        }
      }
    });
  } catch (const InternalFailure&) {
    throw;
  } catch (const std::exception& e) {
    internal_failure(std::string("Failed to start the sampler: ") + e.what());
  }
}

PerformanceTracker::~PerformanceTracker() {
  stop();
  std::lock_guard lock(sampler_mutex_);
  if (sampler_) sampler_->detach();
}

void PerformanceTracker::join() {
  std::optional<OwnThread> thread;
  {
    std::lock_guard lock(sampler_mutex_);
    thread = std::exchange(sampler_, std::nullopt);
  }
  if (thread) thread->join();
}

}  // namespace corvelant::performance
