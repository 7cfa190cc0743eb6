/*
 * Translates kernel state letters into thread statuses and display labels, and carries a process
 * sample across the wire. The encoder writes fields with no tags or names between them, so the
 * decoder must read the same fields in the same order and widths; a change to one side needs the
 * matching change to the other, minimum entry sizes included.
 */
#include "src/performance/records.h"

#include "src/performance/thread_names.h"

namespace corvelant::performance {

// A runnable thread comes back as Running even when it is queued, since the letter cannot tell the
// two apart; WaitingForCpu has to be set by other means.
ThreadStatus thread_status_from_letter(char letter) {
  switch (letter) {
    case 'R': return ThreadStatus::Running;
    case 'S': return ThreadStatus::Waiting;
    case 'D': return ThreadStatus::Uninterruptible;
    default: return ThreadStatus::Other;
  }
}

std::string_view display_text(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return "CPU";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible wait";
    case ThreadStatus::Other: return "Other";
    case ThreadStatus::WaitingForCpu: return "Waiting for a CPU";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

void ProcessPerformanceSample::encode(memtrack::wire::Writer& w) const {
  w.u64(process.value);
  w.text(command);
  w.u64(resident_bytes);
  w.length(python_callstacks.size());
  for (const auto& thread : python_callstacks) {
    w.u64(thread.thread.value);
    // Dereferenced unchecked: the call stack must not be null.
    thread.callstack->encode(w);
    w.variant(static_cast<uint32_t>(thread.status));
    w.text(thread.name);
    w.u64(thread.times.on_cpu_us);
    w.u64(thread.times.waiting_for_cpu_us);
    w.u8(thread.woken ? 1 : 0);
    w.u8(thread.left_cpu_before_frames ? 1 : 0);
  }
  w.length(native_status_counts.size());
  // Only libraries in native_status_counts are written; one without a CPU time entry is sent with
  // 0, so the decoded maps share the same keys.
  for (const auto& [id, counts] : native_status_counts) {
    w.u64(id.as_u64());
    for (float count : counts) w.f32(count);
    auto cpu = native_cpu_us.find(id);
    w.u64(cpu == native_cpu_us.end() ? 0 : cpu->second);
  }
  w.length(ended_threads.size());
  for (const auto& ended : ended_threads) {
    w.u64(ended.thread.value);
    w.u64(ended.on_cpu_us);
    w.u8(ended.sampled_before ? 1 : 0);
    ended.started_by.encode(w);
  }
}

ProcessPerformanceSample ProcessPerformanceSample::decode(memtrack::wire::Reader& r) {
  ProcessPerformanceSample sample;
  sample.process.value = r.u64();
  sample.command = bounded_process_command(r.text());
  sample.resident_bytes = r.u64();
  // Each entry takes at least a thread id, an empty call stack, a status and
  // an empty name.
  uint64_t threads = r.length(8 + 9 + 4 + 8 + 16 + 2);
  sample.python_callstacks.reserve(threads);
  for (uint64_t i = 0; i < threads; ++i) {
    PythonThreadSample thread;
    thread.thread.value = r.u64();
    // Each thread gets a call stack of its own, even if several shared one before encoding.
    thread.callstack = std::make_shared<const memtrack::Callstack>(memtrack::Callstack::decode(r));
    thread.status = static_cast<ThreadStatus>(r.variant(THREAD_STATUS_COUNT));
    thread.name = bounded_thread_name(r.text());
    thread.times.on_cpu_us = r.u64();
    thread.times.waiting_for_cpu_us = r.u64();
    thread.woken = r.u8() != 0;
    thread.left_cpu_before_frames = r.u8() != 0;
    sample.python_callstacks.push_back(std::move(thread));
  }
  // 8 + 4 * 5 + 8 = 36 bytes: the id, five floats in ThreadStatus order, the CPU time.
  uint64_t natives = r.length(8 + 4 * THREAD_STATUS_COUNT + 8);
  for (uint64_t i = 0; i < natives; ++i) {
    auto id = memtrack::FunctionId::of(r.u64());
    ThreadStatusCounts counts;
    for (float& count : counts) count = r.f32();
    // A repeated id overwrites the earlier entry.
    sample.native_status_counts[id] = counts;
    sample.native_cpu_us[id] = r.u64();
  }
  // 26 bytes at least: thread id, CPU time, flag, empty call stack.
  uint64_t ended = r.length(8 + 8 + 1 + 9);
  sample.ended_threads.reserve(ended);
  for (uint64_t i = 0; i < ended; ++i) {
    EndedPythonThread thread;
    thread.thread.value = r.u64();
    thread.on_cpu_us = r.u64();
    thread.sampled_before = r.u8() != 0;
    thread.started_by = memtrack::Callstack::decode(r);
    sample.ended_threads.push_back(std::move(thread));
  }
  return sample;
}

}  // namespace corvelant::performance
