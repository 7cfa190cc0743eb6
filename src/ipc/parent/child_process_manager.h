#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "src/ipc/messages.h"
#include "src/memory/api/commands.h"
#include "src/performance/records.h"
#include "src/util/channel.h"
#include "src/util/thread.h"

// The parent side of a multi-process job: a listener on the job's Unix
// socket, a task per connected child that feeds the child's memory
// commands into this process's state thread, and request cycles that ask
// every child for its sample.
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
  // out. Returns the samples that arrived, in the order asked.
  asio::awaitable<std::vector<performance::ProcessPerformanceSample>> run_command_in_children(
      GetCurrentProcessCallstacks command);
  // The same, run on the manager's runtime from the calling thread.
  std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking(
      GetCurrentProcessCallstacks command);

  size_t connected_children();

  // How long a request cycle waits for replies.
  static constexpr std::chrono::milliseconds REPLY_DEADLINE{5};

 private:
  ChildProcessManager() = default;
  asio::awaitable<void> listen(int listening_fd);
  asio::awaitable<void> handle_connection(std::shared_ptr<ChildConnection> connection);

  std::mutex children_mutex_;
  std::map<int, std::shared_ptr<ChildConnection>> children_;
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
