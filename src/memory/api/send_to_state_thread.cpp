/*
 * Passes memory events, registrations and requests from the program's threads to the state thread,
 * over one channel; in a child process the same commands go to the parent instead. The state goes
 * from NotStarted to Started to Stopped, and sender_ has a value exactly while it is Started;
 * mutex_ guards both. Most commands go through try_send, which also keeps function registrations
 * that come before the start. Requests carry a reply channel, and wait_for_recv waits on it while
 * watching that the state thread is still there. A failed send normally ends tracking through
 * abort_profiling.
 */
#include "src/memory/api/send_to_state_thread.h"

#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "src/diagnostics/logging.h"
#include "src/configuration/configuration.h"
#include "src/diagnostics/messages.h"
#include "src/diagnostics/profiling_broken.h"
#include "src/memory/api/tracker_state.h"
#include "src/memory/thread_state/held_bytes.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/python/fingerprint.h"
#include "src/python/gil.h"
#include "src/util/process_wide.h"
#include "src/util/thread.h"
#include "src/util/thread_id.h"

namespace corvelant::memory {
namespace {

constexpr const char* LOG_TARGET = "corvelant::memory::api";
constexpr const char* SUPPORT_ADDRESS = "support@corvelant.dev";
// A wait for the report longer than this is explained.
constexpr std::chrono::seconds PROGRESS_AFTER{2};
constexpr uint64_t MEMORY_QUERY_WAIT_MS = 10'000;

ProcessWide<SendToStateThread> UPDATE_STATE(&make_default<SendToStateThread>);

}  // namespace

SendToStateThread& update_state() { return UPDATE_STATE.get(); }
void reinitialize_UPDATE_STATE_static() { UPDATE_STATE.reinitialize(); }

ProcessUid pid() { return static_cast<ProcessUid>(current_process_id()); }

namespace {

// A process without a count of its own sends the marker instead, so the receiver can tell "no
// count" from a count of 0.
int64_t held_now() { return held_bytes_since_mark().value_or(NO_HELD_COUNT); }

}  // namespace

void SendToStateThread::start_thread(Configuration& configuration) {
  std::lock_guard lock(mutex_);
  if (state_ != State::NotStarted) return;
  if (ChildProcessMode* child = configuration.child()) {
    // A child forwards its commands to the parent through this queue.
    if (auto sender = child->take_command_sender()) {
      sender_ = std::move(*sender);
      // Set only in a child: try_send and shutdown tell a child from the parent by it.
      forwarding_done_ = child->forwarding_done;
      state_ = State::Started;
      send_early_registrations();
    } else {
      messages::say(std::string("=Corvelant= No IPC sender; this is a bug in memory profiling startup, email ") +
                    SUPPORT_ADDRESS);
    }
    return;
  }
  auto [sender, receiver] = make_channel<TrackingCommand>();
  // Holding the receiver through a shared_ptr lets the closure be copied. The body moves the
  // receiver out, so it must run only once.
  auto body = [receiver = std::make_shared<Receiver<TrackingCommand>>(std::move(receiver))]() mutable {
    run_parent_state_thread(std::move(*receiver));
  };
  spawn_detached("corvelant-state", std::move(body));
  sender_ = std::move(sender);
  state_ = State::Started;
  send_early_registrations();
}

// Runs under start_thread's lock with sender_ already set, so the early registrations go out in
// the order they came, ahead of any command another thread sends through this object. The swap
// gives the vector's memory back, which clear() need not do.
void SendToStateThread::send_early_registrations() {
  for (auto& command : early_registrations_) sender_->send(std::move(command), Sender<TrackingCommand>::Delivery::Batched);
  std::vector<TrackingCommand>().swap(early_registrations_);
}

Sender<TrackingCommand> SendToStateThread::get_sender() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Started) return *sender_;
  }
  return make_channel<TrackingCommand>().first;  // its receiver is gone: every send fails
}

bool SendToStateThread::is_tracking() {
  std::lock_guard lock(mutex_);
  return state_ == State::Started;
}

// False means that a send failed. A command given before the start or after the end still answers
// true, although it is dropped unless it is an early registration; its reply senders go with it,
// which ends a wait such as dump's.
bool SendToStateThread::try_send(TrackingCommand command) {
  // The stream of memory events needs no wake-up each: the state thread
  // picks them up within moments, and before any command that waits for it.
  const bool prompt = !(std::holds_alternative<AddAllocationCommand>(command) ||
                        std::holds_alternative<RemoveAllocationCommand>(command) ||
                        std::holds_alternative<AddMmapCommand>(command) ||
                        std::holds_alternative<RemoveMmapCommand>(command) ||
                        std::holds_alternative<AddReservedMmapCommand>(command) ||
                        std::holds_alternative<RegisterFunctionCommand>(command) ||
                        std::holds_alternative<RegisterCallstackCommand>(command));
  using Delivery = Sender<TrackingCommand>::Delivery;
  bool sent;
  {
    // Declared before the lock and so destroyed after it: the sender is let go once mutex_ is free
    // again.
    std::optional<Sender<TrackingCommand>> dropped;
    std::lock_guard lock(mutex_);
    if (state_ != State::Started) {
      constexpr size_t MOST_EARLY_REGISTRATIONS = 100'000;
      if (state_ == State::NotStarted && std::holds_alternative<RegisterFunctionCommand>(command) &&
          early_registrations_.size() < MOST_EARLY_REGISTRATIONS) {
        // Kept for start_thread, up to the limit above, so memory stays bounded when the start
        // never comes.
        early_registrations_.push_back(std::move(command));
      }
      return true;
    }
    sent = sender_->send(std::move(command), prompt ? Delivery::Prompt : Delivery::Batched);
    // A child whose connection to the job's process has ended (that
    // process has exited, as a forkserver outlives it, or has dropped the
    // child) has nowhere to send: it stops tracking without an error.
    if (!sent && forwarding_done_ && forwarding_done_->load()) {
      dropped = std::exchange(sender_, std::nullopt);
      state_ = State::Stopped;
      return false;
    }
  }
  // abort_profiling takes mutex_ itself, so it is called only after the block above has released
  // it.
  if (!sent) {
    logging::error(LOG_TARGET, "Sending to corvelant state thread failed {}, stopping tracking.",
                   "SendError { .. }");
    abort_profiling();
  }
  return sent;
}

// The fingerprint is that of the calling thread's stack, so this has to run on the thread that
// allocated. An ordinary exception while reading the stack or sending loses this one event and
// does not reach the caller.
void SendToStateThread::add_allocation(uint64_t address, uint64_t size) {
  if (ProfilingBroken::is_broken()) {
    abort_profiling();
    return;
  }
  try {
    CallstackFingerprint fingerprint = python::get_current_thread_callstack_fingerprint();
    try_send(AddAllocationCommand{pid(), fingerprint, address, size, held_now()});
  } catch (...) {
  }
}

void SendToStateThread::add_mmap(uint64_t address, uint64_t length) {
  if (ProfilingBroken::is_broken()) {
    abort_profiling();
    return;
  }
  try {
    CallstackFingerprint fingerprint = python::get_current_thread_callstack_fingerprint();
    try_send(AddMmapCommand{pid(), fingerprint, address, length, held_now()});
  } catch (...) {
  }
}

void SendToStateThread::add_reserved_mmap(uint64_t address, uint64_t length) {
  try {
    try_send(AddReservedMmapCommand{pid(), address, length});
  } catch (...) {
  }
}

void SendToStateThread::remove_allocation(uint64_t address) {
  try {
    try_send(RemoveAllocationCommand{pid(), address, held_now()});
  } catch (...) {
  }
}

void SendToStateThread::remove_mmap(uint64_t address, uint64_t length) {
  try {
    try_send(RemoveMmapCommand{pid(), address, length, held_now()});
  } catch (...) {
  }
}

void SendToStateThread::remap_mmap(uint64_t old_address, uint64_t old_length, uint64_t address, uint64_t length) {
  // The old range goes first because the two may overlap: were a mapping of 4096 bytes grown in
  // place to 8192 added first, the removal would name the first 4096 bytes of the new one. The new
  // range is sent with the stack of the remapping call.
  remove_mmap(old_address, old_length);
  add_mmap(address, length);
}

void SendToStateThread::register_function(memtrack::FunctionId id, std::string filename, std::string function,
                                          Linetable linetable) {
  try {
    try_send(RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)});
  } catch (...) {
  }
}

void SendToStateThread::register_callstack(CallstackFingerprint fingerprint, memtrack::Callstack callstack) {
  try {
    try_send(RegisterCallstackCommand{fingerprint, std::move(callstack)});
  } catch (...) {
  }
}

void SendToStateThread::reset() {
  // Marked before the command is sent, so that events this thread sends after the reset carry
  // counts measured from the new mark.
  mark_held_bytes();
  try {
    try_send(ResetCommand{});
  } catch (...) {
  }
}

// Waits in steps of 10 ms, so that every_tick and the check on the state thread run while no value
// comes. With a limit of 10,000, the 1,000th timeout brings waited to 10,000 and the 1,001st ends
// the wait. A timeout, a dropped sender and a lost state thread all give nullopt. The caller must
// not hold mutex_, which is taken on each round.
template <typename T>
std::optional<T> SendToStateThread::wait_for_recv(Receiver<T>& receiver, uint64_t limit_ms,
                                                  const std::function<void()>& every_tick) {
  for (uint64_t waited = 0;;) {
    if (every_tick) every_tick();
    bool state_thread_gone;
    {
      std::lock_guard lock(mutex_);
      state_thread_gone = state_ == State::Started && sender_->is_closed();
    }
    if (state_thread_gone) {
      abort_profiling();
      return std::nullopt;
    }
    std::optional<T> value;
    switch (receiver.recv_timeout(std::chrono::milliseconds(10), value)) {
      case RecvStatus::Value: return value;
      case RecvStatus::Disconnected: return std::nullopt;
      case RecvStatus::Timeout:
        // The sum saturates and can never exceed UINT64_MAX, so that value as a limit means no
        // limit.
        waited = waited > UINT64_MAX - 10 ? UINT64_MAX : waited + 10;
        if (waited > limit_ms) return std::nullopt;
    }
  }
}

// Returns true only when interrupt_pending reported an interrupt while the job was uploading; a
// command that could not be sent gives false.
bool SendToStateThread::dump(std::shared_ptr<DumpTarget> job, const std::function<bool()>& interrupt_pending) {
  bool interrupted = false;
  try {
    auto [done_sender, done] = make_channel<std::monostate>({.capacity = 1});
    auto [taking_gil_sender, taking_gil] = make_channel<std::monostate>({.capacity = 1});
    std::shared_ptr<DumpTarget> target = job;
    const bool stops_the_program = target->stops_the_program();
    if (!try_send(DumpCommand{std::move(job), std::move(done_sender),
                              stops_the_program ? std::move(taking_gil_sender) : Sender<std::monostate>{}})) {
      return false;
    }
    // No limit of its own: the report's steps each have theirs. The user
    // hears what takes long, and Ctrl-C skips the upload.
    const auto started = std::chrono::steady_clock::now();
    std::string said;
    // Runs with the GIL held while a stopping job waits for taking_gil and without it in the other
    // waits, so interrupt_pending and progress must not count on holding it.
    auto tick = [&] {
      if (target->uploads() && interrupt_pending && interrupt_pending()) {
        interrupted = true;
        target->skip_upload();
      }
      if (std::chrono::steady_clock::now() - started < PROGRESS_AFTER) return;
      std::string now = target->progress();
      if (now.empty() || now == said) return;
      said = now;
      bool uploading = target->uploads() && !interrupted && now.starts_with("Uploading");
      messages::say("=Corvelant= " + now + (uploading ? "; Ctrl-C to skip" : "..."));
    };
    if (stops_the_program) {
      // The caller holds the GIL, so no Python code runs while the state
      // thread catches up; it is handed over, for good, only once the state
      // thread asks for it.
      wait_for_recv(taking_gil, UINT64_MAX, tick);
      python::hand_over_gil_for_good();
      wait_for_recv(done, UINT64_MAX, tick);
      return interrupted;
    }
    // The state thread takes the GIL while it writes the report.
    python::GilRelease release;
    wait_for_recv(done, UINT64_MAX, tick);
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter is ending this thread
  } catch (...) {
  }
  return interrupted;
}

std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory() {
  auto [reply_sender, reply] = make_channel<AllocatedMemory>({.capacity = 1});
  bool sent = true;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Started) {
      sent = sender_->send(GetCurrentAllocatedMemoryCommand{std::move(reply_sender)});
    } else {
      // This local sender would otherwise live as long as the wait, which would then run to its
      // full limit.
      reply_sender.reset();  // nobody will answer: the wait ends at once
    }
  }
  if (!sent) {
    logging::error(LOG_TARGET, "Sending to corvelant state thread failed {}, stopping tracking.", "SendError { .. }");
    abort_profiling();
    return std::nullopt;
  }
  // The state thread may first have to write a report queued ahead, for which it takes the GIL;
  // holding it here would stall both until the limit.
  python::GilRelease release;
  return wait_for_recv(reply, MEMORY_QUERY_WAIT_MS);
}

Receiver<AllocatedMemory> SendToStateThread::ask_allocated_memory_by_process() {
  NoTracking guard;
  auto [reply_sender, reply] = make_channel<AllocatedMemory>({.capacity = 1});
  std::lock_guard lock(mutex_);
  if (state_ == State::Started) {
    sender_->send(GetCurrentAllocatedMemoryCommand{std::move(reply_sender), true});
  } else {
    reply_sender.reset();
  }
  return std::move(reply);
}

void SendToStateThread::shutdown() {
  // Locals are destroyed in reverse order: the lock is released first, then the sender goes, and
  // the guard is still in place while it does.
  NoTracking guard;
  std::shared_ptr<std::atomic<bool>> forwarding_done;
  {
    std::optional<Sender<TrackingCommand>> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::exchange(sender_, std::nullopt);
    state_ = State::Stopped;
    forwarding_done = forwarding_done_;
  }
  if (!forwarding_done) return;  // the parent has nothing to wait for
  // The sender is gone and mutex_ free by now. The wait ends when the flag is set, or after 1,000
  // naps of at least 1 ms, a second or somewhat more.
  for (int i = 0; i < 1000 && !forwarding_done->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SendToStateThread::abort_profiling() {
  NoTracking guard;
  // Set before the lock is taken, as add_allocation and add_mmap read it without mutex_. A
  // repeated call finds sender_ empty and leaves the state Stopped.
  ProfilingBroken::set_broken();
  std::optional<Sender<TrackingCommand>> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::exchange(sender_, std::nullopt);
  state_ = State::Stopped;
}

}  // namespace corvelant::memory
