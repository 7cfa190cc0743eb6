#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memtrack/callstack.h"
#include "src/memory/api/commands.h"
#include "src/native/linetable.h"
#include "src/python/callstack_fingerprint.h"
#include "src/util/channel.h"

namespace corvelant {
class Configuration;
}

namespace corvelant::memory {

// The process-wide handle through which every thread sends commands to the
// memory state thread (in a child process: into the queue forwarded to the
// parent). Until it is started, and after it is stopped, commands are
// dropped silently, but for the functions named before it started.
class SendToStateThread {
 public:
  enum class State { NotStarted, Started, Stopped };

  // Parent: starts the state thread. Child: takes the configuration's
  // forwarding queue. Does nothing unless NotStarted.
  void start_thread(Configuration& configuration);

  // A sender into the state thread's channel; when not started, a sender
  // whose every send fails.
  Sender<TrackingCommand> get_sender();
  bool is_tracking();

  // Queues a command. False (after aborting profiling) only when the
  // channel's receiver is gone; dropping in NotStarted/Stopped counts as sent.
  bool try_send(TrackingCommand command);

  // Reporting from the allocation functions, on the allocating thread, which
  // holds its no-tracking guard.
  void add_allocation(uint64_t address, uint64_t size);
  void add_mmap(uint64_t address, uint64_t length);
  void remove_allocation(uint64_t address);
  void remove_mmap(uint64_t address, uint64_t length);
  // A library's buffer pool, reserved and mostly never touched.
  void add_reserved_mmap(uint64_t address, uint64_t length);
  // A mapping moved or resized: the old range is gone, the new one is
  // charged afresh to the calling thread's stack.
  void remap_mmap(uint64_t old_address, uint64_t old_length, uint64_t address, uint64_t length);

  void register_function(memtrack::FunctionId id, std::string filename, std::string function, Linetable linetable);
  void register_callstack(CallstackFingerprint fingerprint, memtrack::Callstack callstack);

  void reset();
  // Hands a finished job to the state thread, waiting with the GIL released
  // until it has written and stored the report. `interrupt_pending` (asked
  // while it waits) true skips the job's upload: true when it did.
  bool dump(std::shared_ptr<DumpTarget> job, const std::function<bool()>& interrupt_pending = {});
  std::optional<AllocatedMemory> get_current_allocated_memory();
  // Asks without waiting, for what each process holds too; the answer comes
  // on the returned receiver (closed at once when nobody can answer).
  Receiver<AllocatedMemory> ask_allocated_memory_by_process();
  // Marks profiling broken and stops accepting commands, for good.
  void abort_profiling();
  // Child process exit: stops sending, then waits (about a second at most)
  // for the forwarding thread to deliver what is queued.
  void shutdown();

 private:
  template <typename T>
  std::optional<T> wait_for_recv(Receiver<T>& receiver, uint64_t limit_ms,
                                 const std::function<void()>& every_tick = {});

  std::mutex mutex_;
  State state_ = State::NotStarted;
  std::optional<Sender<TrackingCommand>> sender_;
  // Functions named before the state thread started, sent once it has:
  // each is named only the first time the process sees it.
  std::vector<TrackingCommand> early_registrations_;
  void send_early_registrations();
  // Child process: set by the forwarding thread once it has finished.
  std::shared_ptr<std::atomic<bool>> forwarding_done_;
};

SendToStateThread& update_state();
void reinitialize_UPDATE_STATE_static();

// This process's id.
ProcessUid pid();

}  // namespace corvelant::memory
