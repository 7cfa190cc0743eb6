#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "src/ipc/messages.h"
#include "src/ipc/transport/framed_socket.h"
#include "src/memory/api/commands.h"
#include "src/performance/records.h"
#include "src/util/channel.h"
#include "src/util/thread.h"

// The parent side of a multi-process job: a listener on the job's Unix
// socket, a task per connected child that feeds the child's memory
// commands into this process's state thread, and request cycles that ask
// every child for its sample.
//
// A child is asked for a sample as soon as it connects, and that sample
// stands in for it in the next cycle if it has gone by then, so even a child
// that lives for a moment appears in the job. Requests never wait for a
// child: one that does not read them is skipped, and one that misses
// MAX_MISSED_REPLIES cycles in a row is no longer asked (its memory commands
// are still read until it disconnects).
namespace corvelant::ipc {

class ChildConnection;
struct ReplyChannel;

class ChildProcessManager {
 public:
  // Binds the socket in `ipc_directory` and starts the listener thread.
  // Throws Error when the socket cannot be set up.
  static std::unique_ptr<ChildProcessManager> run_ipc_parent(const std::string& ipc_directory,
                                                             Sender<memory::TrackingCommand> state_sender);
  ~ChildProcessManager();

  // One request cycle: a request to every connected child, all replies
  // awaited together until a deadline fixed before the first request goes
  // out. Returns the samples that arrived, in the order asked, then the
  // samples of children that left before any cycle reached them.
  asio::awaitable<std::vector<performance::ProcessPerformanceSample>> run_command_in_children(
      GetCurrentProcessCallstacks command);
  // The same, started on the manager's runtime from the calling thread.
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
  // How long a newly connected child has to answer its first request.
  static constexpr std::chrono::milliseconds JOIN_REPLY_DEADLINE{2000};
  static constexpr unsigned MAX_MISSED_REPLIES = 40;

 private:
  ChildProcessManager() = default;
  asio::awaitable<void> listen(int listening_fd);
  asio::awaitable<void> handle_connection(std::shared_ptr<ChildConnection> connection);
  asio::awaitable<void> receive_join_sample(std::shared_ptr<ChildConnection> connection,
                                            std::shared_ptr<ReplyChannel> reply);
  // Keeps the sample of a child that left before any cycle reached it.
  void keep_departed_sample(ChildConnection& connection);

  std::mutex children_mutex_;
  std::map<int, std::shared_ptr<ChildConnection>> children_;
  std::vector<performance::ProcessPerformanceSample> departed_samples_;
  Sender<memory::TrackingCommand> state_sender_;
  // After the members its tasks use: destroying it destroys the tasks.
  asio::io_context runtime_{1};
  OwnThread listener_thread_;
};

// The process's manager, once the parent side has started (at most once).
ChildProcessManager* child_process_manager();
// Installs it; an internal failure when one exists already.
void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager);

}  // namespace corvelant::ipc
