#include "src/memory/api/send_to_state_thread.h"

#include <unistd.h>

#include <atomic>

#include "src/diagnostics/logging.h"
#include "src/diagnostics/profiling_broken.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/util/process_wide.h"

namespace corvelant::memory {
namespace {

constexpr const char* LOG_TARGET = "corvelant::memory::api";

ProcessWide<SendToStateThread> UPDATE_STATE(&make_default<SendToStateThread>);
std::atomic<ProcessUid> PID{0};

}  // namespace

SendToStateThread& update_state() { return UPDATE_STATE.get(); }
void reinitialize_UPDATE_STATE_static() { UPDATE_STATE.reinitialize(); }

ProcessUid pid() {
  ProcessUid value = PID.load(std::memory_order_relaxed);
  if (value == 0) {
    value = static_cast<ProcessUid>(::getpid());
    PID.store(value, std::memory_order_relaxed);
  }
  return value;
}
void reinitialize_PID_static() { PID.store(0, std::memory_order_relaxed); }

bool SendToStateThread::try_send(TrackingCommand command) {
  bool sent;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Started) return true;
    sent = sender_->send(std::move(command));
  }
  if (!sent) {
    logging::error(LOG_TARGET, "Sending to corvelant state thread failed {}, stopping tracking.",
                   "SendError { .. }");
    abort_profiling();
  }
  return sent;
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

void SendToStateThread::abort_profiling() {
  NoTracking guard;
  ProfilingBroken::set_broken();
  std::optional<Sender<TrackingCommand>> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(sender_);
  sender_.reset();
  state_ = State::Stopped;
}

}  // namespace corvelant::memory
