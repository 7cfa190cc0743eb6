#pragma once

#include <set>

#include "memtrack/memorytracking/allocation_tracker.h"
#include "memtrack/util/hashing.h"
#include "src/memory/api/callstack_cleanup.h"
#include "src/memory/api/commands.h"
#include "src/memory/api/function_locations.h"
#include "src/python/callstack_fingerprint.h"

namespace corvelant::memory {

using Tracker = memtrack::AllocationTracker<HashingFunctionLocations>;

inline constexpr const char* TRACKER_NAME = "corvelant-result";

// Everything the memory state thread owns; touched by that thread only.
struct TrackerState {
  TrackerState() = default;
  TrackerState(const TrackerState&) = delete;
  TrackerState& operator=(const TrackerState&) = delete;

  Tracker tracker{TRACKER_NAME, HashingFunctionLocations()};
  // Fingerprints are fixed-key hashes, so equal call stacks of different
  // processes of the job share one entry.
  memtrack::HashMap<CallstackFingerprint, memtrack::CallstackId> fingerprint_to_callstack_id =
      memtrack::random_hashmap<CallstackFingerprint, memtrack::CallstackId>();
  CallstackCleanup cleanup{[this](memtrack::FunctionId id) { return tracker.functions().filename_of(id); },
                           [this](memtrack::FunctionId id) { return tracker.functions().function_of(id); }};
  // Processes whose reports were refused as beyond what a process can hold.
  std::set<ProcessUid> refused_processes;
};

// Applies one command to the state.
void run_command(TrackingCommand& command, TrackerState& state);

// The state thread's body: applies commands in arrival order until every
// sender is gone.
void run_parent_state_thread(Receiver<TrackingCommand> receiver);

}  // namespace corvelant::memory
