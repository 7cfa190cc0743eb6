#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/util/wire.h"
#include "src/util/thread_id.h"

// The records in which the performance side speaks about threads and
// samples.
namespace corvelant::performance {

// A thread's kernel scheduling state; the order is the index into
// ThreadStatusCounts and the variant index on the wire. A runnable thread
// is on a CPU (Running) or waiting for one (WaitingForCpu): the kernel's
// state letter says only "runnable", its per-thread accounting which.
enum class ThreadStatus : uint8_t { Running = 0, Waiting = 1, Uninterruptible = 2, Other = 3, WaitingForCpu = 4 };

inline constexpr size_t THREAD_STATUS_COUNT = 5;
inline constexpr ThreadStatus ALL_THREAD_STATUSES[] = {ThreadStatus::Running, ThreadStatus::WaitingForCpu,
                                                       ThreadStatus::Waiting, ThreadStatus::Uninterruptible,
                                                       ThreadStatus::Other};

// The state letter of a /proc stat file: R, S and D have their own status,
// every other letter (and a missing record) is Other.
ThreadStatus thread_status_from_letter(char letter);
std::string_view display_text(ThreadStatus status);

// Threads per status: whole numbers in one sample, means after summarising.
using ThreadStatusCounts = std::array<float, THREAD_STATUS_COUNT>;

// The process id of the process that produced a sample.
struct ProcessUid {
  uint64_t value = 0;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) = default;
};

inline uint64_t keyed_hash(ProcessUid p, uint64_t seed) { return memtrack::keyed_hash(p.value, seed); }

// Keys of the timelines: (process, thread) and (process, library).
template <typename A, typename B>
uint64_t keyed_hash(const std::pair<A, B>& key, uint64_t seed) {
  return keyed_hash(key.second, keyed_hash(key.first, seed));
}

// A thread's entry in one time slice.
struct Unstarted {
  friend bool operator==(const Unstarted&, const Unstarted&) = default;
};
struct Dead {
  friend bool operator==(const Dead&, const Dead&) = default;
};
struct Sampled {
  ThreadStatus status;
  std::shared_ptr<const memtrack::Callstack> callstack;
  friend bool operator==(const Sampled& a, const Sampled& b) {
    return a.status == b.status && *a.callstack == *b.callstack;
  }
};
using CallstackWithStatus = std::variant<Unstarted, Sampled, Dead>;

// Where a thread's time went since its previous sample, as the kernel
// counted it: on a CPU, and runnable but waiting for one.
struct ThreadTimes {
  uint64_t on_cpu_us = 0;
  uint64_t waiting_for_cpu_us = 0;
};

struct PythonThreadSample {
  GlobalThreadId thread;
  std::shared_ptr<const memtrack::Callstack> callstack;  // never null
  ThreadStatus status;
  std::string name;  // the program's name for the thread, else the kernel's
  ThreadTimes times;
  // Queued for a CPU inside a waiting system call: woken, not yet run.
  bool woken = false;
  // On a CPU as its state was read, off it by the time its frames were: they
  // may show what it did after its work (the sleep it went into).
  bool left_cpu_before_frames = false;
};

// A Python thread that ended since the previous sample, and the CPU time
// it used since then (all of it, if it was never sampled: then it is
// booked to the stack that started it).
struct EndedPythonThread {
  GlobalThreadId thread;
  uint64_t on_cpu_us = 0;
  bool sampled_before = false;
  memtrack::Callstack started_by;
};

// One sample of one process, sent by a child to its parent.
struct ProcessPerformanceSample {
  ProcessUid process;
  std::string command;  // what the process runs, for its heading
  uint64_t resident_bytes = 0;
  std::vector<PythonThreadSample> python_callstacks;
  // Per starting library: the states of the threads that run no Python,
  // and the CPU time they used since the previous sample.
  std::map<memtrack::FunctionId, ThreadStatusCounts> native_status_counts;
  std::map<memtrack::FunctionId, uint64_t> native_cpu_us;
  std::vector<EndedPythonThread> ended_threads;

  void encode(memtrack::wire::Writer& w) const;
  static ProcessPerformanceSample decode(memtrack::wire::Reader& r);
};

}  // namespace corvelant::performance
