#include <sys/sysinfo.h>

#include <cstdint>
#include <thread>
#include <type_traits>

#include "src/diagnostics/failure.h"
#include "src/diagnostics/logging.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/api/tracker_state.h"
#include "src/memory/mappings/touched_pages.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/python/gil.h"

namespace corvelant::memory {
namespace {

constexpr const char* LOG_TARGET = "corvelant::memory::api";

// The most one process can hold on this machine: its memory and swap.
uint64_t most_one_process_can_hold() {
  static const uint64_t most = [] {
    struct sysinfo machine {};
    if (::sysinfo(&machine) != 0) return UINT64_MAX;
    return (static_cast<uint64_t>(machine.totalram) + machine.totalswap) * machine.mem_unit;
  }();
  return most;
}

// A child (or a stray client of the job's socket) never holds more than a
// process can: reports beyond that are refused, so the peak stays credible.
bool credible_for(TrackerState& state, ProcessUid process, uint64_t bytes) {
  if (process == pid()) return true;
  uint64_t held = state.tracker.current_bytes_of(process);
  if (held <= most_one_process_can_hold() && bytes <= most_one_process_can_hold() - held) return true;
  if (state.refused_processes.insert(process).second) {
    logging::error(LOG_TARGET, "Refused memory reports from process {}: more than this machine's memory", process);
  }
  return false;
}

// The sender's exact count, when it has one that is credible.
void note_held_bytes(TrackerState& state, ProcessUid process, int64_t held) {
  if (held == NO_HELD_COUNT) return;
  const uint64_t magnitude = held < 0 ? 0 - static_cast<uint64_t>(held) : static_cast<uint64_t>(held);
  if (process != pid() && magnitude > most_one_process_can_hold()) return;
  state.tracker.set_held_bytes(process, held);
}

// After a new peak, how much of this process's mappings the program has
// touched (other processes' mappings are read nowhere, and count as
// touched).
void read_touched_mappings_if_due(TrackerState& state) {
  if (!state.tracker.wants_touched_reading()) return;
  memtrack::AllocationTrackerCore::TouchedReading reading;
  state.tracker.for_each_anon_mmap(pid(), [&](memtrack::Range range, memtrack::CallstackId id) {
    if (auto touched = touched_bytes(range.start, range.end)) {
      reading.read[id] += range.size();
      reading.touched[id] += *touched;
    }
  });
  state.tracker.set_touched_reading(std::move(reading));
}

template <typename Add>
void add_with_known_callstack(TrackerState& state, const CallstackFingerprint& fingerprint, Add&& add) {
  auto it = state.fingerprint_to_callstack_id.find(fingerprint);
  // An unknown fingerprint means its registration was lost; nothing to add to.
  if (it != state.fingerprint_to_callstack_id.end()) add(it->second);
}

}  // namespace

void run_command(TrackingCommand& command, TrackerState& state) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        auto& tracker = state.tracker;
        if constexpr (std::is_same_v<C, AddAllocationCommand>) {
          if (!credible_for(state, c.pid, c.size)) return;
          note_held_bytes(state, c.pid, c.held);
          add_with_known_callstack(state, c.callstack_fingerprint,
                                   [&](auto id) { tracker.add_allocation(c.pid, c.address, c.size, id); });
        } else if constexpr (std::is_same_v<C, RemoveAllocationCommand>) {
          note_held_bytes(state, c.pid, c.held);
          tracker.free_allocation(c.pid, c.address);
        } else if constexpr (std::is_same_v<C, AddMmapCommand>) {
          if (!credible_for(state, c.pid, c.size)) return;
          note_held_bytes(state, c.pid, c.held);
          add_with_known_callstack(state, c.callstack_fingerprint,
                                   [&](auto id) { tracker.add_anon_mmap(c.pid, c.address, c.size, id); });
        } else if constexpr (std::is_same_v<C, RemoveMmapCommand>) {
          note_held_bytes(state, c.pid, c.held);
          tracker.free_anon_mmap(c.pid, c.address, c.size);
        } else if constexpr (std::is_same_v<C, AddReservedMmapCommand>) {
          tracker.add_reserved_mmap(c.pid, c.address, c.size);
        } else if constexpr (std::is_same_v<C, RegisterFunctionCommand>) {
          if (c.function == CallstackCleanup::ENTRYPOINT_FUNCTION) state.cleanup.insert_entrypoint_function(c.id, c.filename);
          if (c.function == CallstackCleanup::LAUNCHER_FUNCTION) state.cleanup.insert_launcher_function(c.id);
          tracker.functions().add_function(c.id, std::move(c.filename), std::move(c.function));
          state.cleanup.insert_function_linetable(c.id, std::move(c.linetable));
        } else if constexpr (std::is_same_v<C, RegisterCallstackCommand>) {
          state.fingerprint_to_callstack_id[c.callstack_fingerprint] = tracker.get_callstack_id(c.callstack);
        } else if constexpr (std::is_same_v<C, ResetCommand>) {
          try {
            tracker.reset(TRACKER_NAME);
          } catch (const std::logic_error& e) {
            internal_failure(e.what());
          }
        } else if constexpr (std::is_same_v<C, DumpCommand>) {
          tracker.check_if_new_peak();
          read_touched_mappings_if_due(state);
          // Commands arrive in the order they were sent: the report waits
          // for nothing more.
          if (c.job && c.job->stops_the_program()) {
            c.taking_gil.send(std::monostate{});
            python::take_gil_for_good();
          }
          if (c.job) c.job->upload_report(state);
          if (!c.done.send(std::monostate{})) {
            logging::error(LOG_TARGET, "corvelant: Notification of dumping to disk failed: {}", "sending on a closed channel");
          }
        } else if constexpr (std::is_same_v<C, ProcessGoneCommand>) {
          tracker.release_process(c.pid);
        } else if constexpr (std::is_same_v<C, GetCurrentAllocatedMemoryCommand>) {
          tracker.check_if_new_peak();
          read_touched_mappings_if_due(state);
          AllocatedMemory memory{tracker.get_peak_allocated_bytes(), tracker.get_current_allocated_bytes(), {}};
          if (c.by_process) {
            for (const auto& [process, bytes] : tracker.current_bytes_by_process()) {
              memory.current_by_process.emplace_back(process, bytes);
            }
            memory.peak_by_process = tracker.bytes_by_process_at_peak();
          }
          // The sampler asks for its chart and waits only briefly: a busy
          // moment costs that one point, and is no error.
          if (!c.reply.send(memory) && !c.by_process) {
            logging::error(LOG_TARGET, "corvelant: Notification of allocation size failed: {}",
                           "sending on a closed channel");
          }
        }
      },
      command);
}

void run_parent_state_thread(Receiver<TrackingCommand> receiver) {
  // Nothing the state thread allocates is the program's memory.
  NoTracking guard;
  try {
    TrackerState state;
    while (auto command = receiver.recv()) run_command(*command, state);
  } catch (const InternalFailure&) {
    // Already reported, and profiling is off; the thread ends.
  } catch (const std::exception& e) {
    try {
      internal_failure(std::string("memory state thread: ") + e.what());
    } catch (const InternalFailure&) {
    }
  }
}

}  // namespace corvelant::memory
