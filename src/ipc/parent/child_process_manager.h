#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/ipc/messages.h"
#include "src/ipc/transport/framed_socket.h"
#include "src/memory/api/commands.h"
#include "src/performance/records.h"
#include "src/util/channel.h"
#include "src/util/own_fd.h"
#include "src/util/thread.h"

// The parent side of a multi-process job: a listener on the job's Unix
// socket, and one thread that reads every connected child's messages: its
// memory commands go into this process's state thread, its sample replies to
// the request cycle that waits for them. Request cycles run on the caller's
// thread (the sampler's).
//
// A child is asked for a sample as soon as it connects, and that sample
// stands in for it in the next cycle if it has gone by then, so even a child
// that lives for a moment appears in the job. Requests never wait for a
// child: one that does not read them is skipped, and one that misses
// MAX_MISSED_REPLIES cycles in a row is no longer asked (its memory commands
// are still read until it disconnects).
//
// Every descriptor is the profiler's own (OwnFd): when the program closes
// one, the listener stops accepting or that child is dropped, quietly.
namespace corvelant::ipc {

class ChildConnection;

class ChildProcessManager {
 public:
  // Binds the socket in `ipc_directory` and starts the listener thread.
  // Throws Error when the socket cannot be set up.
  static std::unique_ptr<ChildProcessManager> run_ipc_parent(const std::string& ipc_directory,
                                                             Sender<memory::TrackingCommand> state_sender);
  ~ChildProcessManager();

  // One request cycle: a request to every connected child, all replies
  // awaited together until a deadline fixed before the first request goes
  // out. The requests go out now; the future (deferred: waiting happens in
  // get()) holds the samples that arrived, in the order asked, then the
  // samples of children that left before any cycle reached them.
  std::future<std::vector<performance::ProcessPerformanceSample>> start_command_in_children(
      GetCurrentProcessCallstacks command);
  std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking(
      GetCurrentProcessCallstacks command) {
    return start_command_in_children(command).get();
  }

  size_t connected_children();

  // How long a request cycle waits for replies: well inside one sampling
  // period, and long enough for a child on a loaded machine to be scheduled.
  static constexpr std::chrono::milliseconds REPLY_DEADLINE{25};
  static constexpr unsigned MAX_MISSED_REPLIES = 40;

 private:
  ChildProcessManager() = default;
  static OwnFd listen_on(const std::string& path);
  void listen_again();
  void serve();
  void accept_children();
  void read_from(const std::shared_ptr<ChildConnection>& child);
  void deliver_reply(ChildConnection& child, SampleReply reply);
  void drop(const std::shared_ptr<ChildConnection>& child);
  bool request_sample(ChildConnection& child, uint64_t sequence);

  std::mutex mutex_;
  std::condition_variable replied_;
  std::vector<std::shared_ptr<ChildConnection>> children_;
  std::vector<performance::ProcessPerformanceSample> departed_samples_;
  uint64_t next_sequence_ = 1;
  bool refused_for_budget_ = false;

  Sender<memory::TrackingCommand> state_sender_;
  std::string socket_path_;
  OwnFd listening_;
  OwnFd wake_read_, wake_write_;
  std::atomic<bool> stopping_{false};
  OwnThread listener_thread_;
};

// The process's manager, once the parent side has started (at most once).
ChildProcessManager* child_process_manager();
// Installs it; an internal failure when one exists already.
void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager);

// How many children may be connected at once: an eighth of the process's
// descriptor limit, so the program keeps the rest of its room.
size_t connection_budget() noexcept;

}  // namespace corvelant::ipc
