#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/util/wire.h"
#include "src/native/linetable.h"
#include "src/python/callstack_fingerprint.h"
#include "src/util/channel.h"

namespace corvelant::memory {

struct TrackerState;

// A finished job handed to the state thread: it writes the job's report
// from the state thread's tables. Whoever waits for it may ask what is
// happening and skip the upload.
class DumpTarget {
 public:
  virtual ~DumpTarget() = default;
  virtual void upload_report(TrackerState& state) = 0;
  virtual std::string progress() const { return {}; }
  virtual bool uploads() const { return false; }
  virtual void skip_upload() {}
  // The process ends once the report is written: the state thread holds the
  // GIL from the start of the report to the end of the process, so the
  // program's Python code stands still meanwhile.
  virtual bool stops_the_program() const { return false; }
};

// The memory tracker's id of the process that made an allocation: its
// operating-system process id.
using ProcessUid = uint32_t;

struct AllocatedMemory {
  uint64_t peak = 0;
  uint64_t current = 0;
  std::vector<std::pair<ProcessUid, uint64_t>> current_by_process;  // only when asked for
  std::vector<std::pair<ProcessUid, uint64_t>> peak_by_process;     // likewise
};

// The memory events carry the sending process's exact count of the bytes
// it holds outside anonymous mappings, read once the event has taken
// effect: the moment of the peak is chosen by it. A process that has no count of its own (a forked child,
// whose heap is its parent's) sends NO_HELD_COUNT.
inline constexpr int64_t NO_HELD_COUNT = INT64_MIN;

struct AddAllocationCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address;
  uint64_t size;
  int64_t held = NO_HELD_COUNT;
};
struct RemoveAllocationCommand {
  ProcessUid pid;
  uint64_t address;
  int64_t held = NO_HELD_COUNT;
};
struct AddMmapCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address;
  uint64_t size;
  int64_t held = NO_HELD_COUNT;
};
struct RemoveMmapCommand {
  ProcessUid pid;
  uint64_t address;
  uint64_t size;
  int64_t held = NO_HELD_COUNT;
};
// An anonymous mapping a library reserved for its buffer pool: not counted
// in the memory in use, only reported.
struct AddReservedMmapCommand {
  ProcessUid pid;
  uint64_t address;
  uint64_t size;
};
struct RegisterFunctionCommand {
  memtrack::FunctionId id;
  std::string filename;
  std::string function;
  Linetable linetable;
};
struct RegisterCallstackCommand {
  CallstackFingerprint callstack_fingerprint;
  memtrack::Callstack callstack;
};
struct ResetCommand {};
struct DumpCommand {
  std::shared_ptr<DumpTarget> job;
  Sender<std::monostate> done;
  // For a job that stops the program: told just before the state thread
  // takes the GIL, which the sender holds until then.
  Sender<std::monostate> taking_gil;
};
struct GetCurrentAllocatedMemoryCommand {
  Sender<AllocatedMemory> reply;
  bool by_process = false;
};
// A child process has gone: whatever it still held is no longer in use.
struct ProcessGoneCommand {
  ProcessUid pid;
};

// A command of the memory state thread. The variant order is the variant
// index on the wire; the last three only ever travel inside one process.
using TrackingCommand =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, AddReservedMmapCommand,
                 DumpCommand, GetCurrentAllocatedMemoryCommand, ProcessGoneCommand>;

inline constexpr uint32_t WIRE_COMMAND_VARIANTS = 8;

// Throws memtrack::wire::EncodeError for the in-process variants.
void encode_command(const TrackingCommand& command, memtrack::wire::Writer& w);
TrackingCommand decode_command(memtrack::wire::Reader& r);

}  // namespace corvelant::memory
