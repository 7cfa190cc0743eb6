#include "src/ipc/parent/child_process_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "src/diagnostics/failure.h"
#include "src/diagnostics/logging.h"
#include "src/ipc/parent/own_descriptors.h"
#include "src/ipc/socket_path.h"
#include "src/ipc/transport/framed_socket.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/performance/sampler.h"
#include "src/util/drop_guard.h"

namespace corvelant::ipc {

// A connected child: its socket, shared by the task that reads its
// commands and the request cycles that write to it.
class ChildConnection {
 public:
  ChildConnection(asio::local::stream_protocol::socket socket, int fd, uint32_t pid)
      : framed(std::move(socket)), registration(fd), fd(fd), pid(pid) {}
  FramedSocket framed;
  own_descriptors::Registration registration;  // after the socket: leaves the registry before it closes
  const int fd;
  // The child's process id as the kernel reports it; 0 when unknown.
  const uint32_t pid;
  bool refusal_logged = false;
  std::atomic<bool> closed{false};
  // Touched on the runtime thread only.
  std::optional<performance::ProcessPerformanceSample> join_sample;
  bool sampled_in_a_cycle = false;
  unsigned missed_replies = 0;
};

// Our end of the reply channel of one request.
struct ReplyChannel {
  ReplyChannel(asio::local::stream_protocol::socket socket, int fd) : framed(std::move(socket)), registration(fd) {}
  FramedSocket framed;
  own_descriptors::Registration registration;
};

namespace {

using namespace asio::experimental::awaitable_operators;
using Protocol = asio::local::stream_protocol;

std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};

void print_to_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.chain();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool closed_connection(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const IoError& e) {
    return is_connection_closed(e);
  } catch (...) {
    return false;
  }
}

// The peer's credentials; nullopt when the kernel cannot tell.
std::optional<ucred> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

// More than a process can address: no real child reports such a size.
constexpr uint64_t MAX_CREDIBLE_BYTES = 1ull << 47;

// Why a child's command is refused, or nullptr. A child only ever reports
// its own memory; resetting the job is the job's business.
const char* refusal_reason(const memory::TrackingCommand& command) {
  return std::visit(
      [](const auto& c) -> const char* {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, memory::AddAllocationCommand> || std::is_same_v<C, memory::AddMmapCommand> ||
                      std::is_same_v<C, memory::RemoveMmapCommand>) {
          return c.size > MAX_CREDIBLE_BYTES ? "a size no process can have" : nullptr;
        } else if constexpr (std::is_same_v<C, memory::ResetCommand>) {
          return "a job reset";
        } else {
          return nullptr;
        }
      },
      command);
}

// The commands of a connection speak for the process at its other end,
// whatever process id they carry.
void attribute_to(memory::TrackingCommand& command, uint32_t pid) {
  if (pid == 0) return;
  std::visit(
      [pid](auto& c) {
        if constexpr (requires { c.pid; }) c.pid = pid;
      },
      command);
}

// A reply channel for one request: our end, and the end that travels to
// the child with the request.
std::optional<std::pair<std::shared_ptr<ReplyChannel>, UniqueFd>> make_reply_channel(asio::io_context& runtime) {
  if (!own_descriptors::within_budget()) return std::nullopt;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  UniqueFd theirs(pair[1]);
  own_descriptors::add(pair[1]);  // until it has gone out with the request
  Protocol::socket ours(runtime);
  asio::error_code ec;
  ours.assign(Protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    own_descriptors::remove(pair[1]);
    return std::nullopt;
  }
  return std::pair{std::make_shared<ReplyChannel>(std::move(ours), pair[0]), std::move(theirs)};
}

// Sends a sample request carrying the child's end of the reply channel;
// false when the child is not reading. Throws IoError when it has gone.
bool send_request(ChildConnection& child, UniqueFd child_end) {
  static const std::vector<uint8_t> request = encode_request();
  int descriptor = child_end.get();
  own_descriptors::remove(descriptor);  // closed on return either way
  return child.framed.try_send_now(request, std::span<const int>(&descriptor, 1));
}

// One reply on a child's reply channel, or nothing by the deadline.
asio::awaitable<std::optional<performance::ProcessPerformanceSample>> receive_reply(
    std::shared_ptr<ReplyChannel> reply, asio::steady_timer::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  try {
    auto outcome = co_await (reply->framed.receive() || timer.async_wait(asio::use_awaitable));
    if (auto* frame = std::get_if<Frame>(&outcome)) co_return decode_sample(frame->payload);
  } catch (const std::exception&) {
    // A closed reply channel or an undecodable answer: no sample, silently.
  }
  co_return std::nullopt;
}

}  // namespace

ChildProcessManager* child_process_manager() { return CHILD_PROCESS_MANAGER.load(); }

void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager) {
  ChildProcessManager* expected = nullptr;
  CORVELANT_ASSERT(CHILD_PROCESS_MANAGER.compare_exchange_strong(expected, manager.get()),
                   "assertion failed: CHILD_PROCESS_MANAGER.set(...).is_ok()");
  manager.release();  // lives until the process ends
  // A child forked without exec is not this job's parent.
  pthread_atfork(nullptr, nullptr, [] {
    CHILD_PROCESS_MANAGER.store(nullptr);
    performance::set_children_sampler(nullptr);
  });
  performance::set_children_sampler([] {
    return child_process_manager()->start_command_in_children(GetCurrentProcessCallstacks{});
  });
}

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_ipc_parent(const std::string& ipc_directory,
                                                                         Sender<memory::TrackingCommand> state_sender) {
  std::string path = socket_path(ipc_directory);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw IoError::from_errno(errno, "Failed to listen on Unix socket");
  UniqueFd listening(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw Error("Failed to listen on Unix socket: path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    throw IoError::from_errno(errno, "Failed to listen on Unix socket");
  }
  std::unique_ptr<ChildProcessManager> manager(new ChildProcessManager());
  manager->state_sender_ = std::move(state_sender);
  ChildProcessManager* self = manager.get();
  int listening_fd = listening.release();
  own_descriptors::add(listening_fd);
  asio::co_spawn(self->runtime_, self->listen(listening_fd), asio::detached);
  self->listener_thread_ = OwnThread::spawn("corvelant-ipc", [self] {
    memory::NoTracking guard;
    auto work = asio::make_work_guard(self->runtime_);
    for (;;) {
      try {
        self->runtime_.run();
        return;
      } catch (const std::exception& e) {
        logging::error("corvelant::ipc", "IPC runtime: {}", e.what());
      }
    }
  });
  return manager;
}

ChildProcessManager::~ChildProcessManager() {
  // Only tests end a manager; in a profiled process it lives until exit.
  runtime_.stop();
  listener_thread_.join();
}

asio::awaitable<void> ChildProcessManager::listen(int listening_fd) {
  Protocol::acceptor acceptor(runtime_);
  asio::error_code ec;
  acceptor.assign(Protocol(), listening_fd, ec);
  if (ec) {
    internal_failure("Failed to listen on Unix socket");
  }
  acceptor.non_blocking(true, ec);
  if (ec) internal_failure("Couldn't set IPC socket to non-blocking?!");
  bool accept_error_reported = false;
  for (;;) {
    // Connections waiting beyond the descriptor budget stay queued until
    // others close.
    while (!own_descriptors::within_budget()) {
      asio::steady_timer pause(runtime_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto [error, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
      // Out of descriptors, typically: said once, retried calmly.
      if (!accept_error_reported) {
        print_to_stderr("=Corvelant= Error accepting unix socket for subprocess IPC: " + error.message() + "\n");
        accept_error_reported = true;
      }
      asio::steady_timer pause(runtime_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    int fd = socket.native_handle();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // programs the parent starts never hold it
    auto peer = peer_credentials(fd);
    if (!peer || peer->uid != ::geteuid()) {
      logging::error("corvelant::ipc", "Refused a subprocess IPC connection from another user");
      continue;  // the socket closes as it goes out of scope
    }
    auto connection = std::make_shared<ChildConnection>(std::move(socket), fd, static_cast<uint32_t>(peer->pid));
    asio::co_spawn(runtime_, handle_connection(connection), [](std::exception_ptr error) {
      if (error && !closed_connection(error)) {
        print_to_stderr("=Corvelant= Error handling subprocess IPC in parent: Err(" + error_text(error) + ")\n");
      }
    });
  }
}

asio::awaitable<void> ChildProcessManager::handle_connection(std::shared_ptr<ChildConnection> connection) {
  // The first request goes out before any cycle can write to this child.
  if (auto channel = make_reply_channel(runtime_)) {
    try {
      if (send_request(*connection, std::move(channel->second))) {
        asio::co_spawn(runtime_, receive_join_sample(connection, channel->first), asio::detached);
      }
    } catch (const IoError&) {
      co_return;  // gone already
    }
  }
  {
    std::lock_guard lock(children_mutex_);
    children_[connection->fd] = connection;
  }
  // However the task ends, the entry goes, unless another connection has
  // taken the descriptor number since, and the memory the child still held
  // is no longer counted: it ended with the child.
  DropGuard remove([this, connection] {
    connection->closed.store(true);
    keep_departed_sample(*connection);
    if (connection->pid != 0) state_sender_.send(memory::ProcessGoneCommand{connection->pid});
    std::lock_guard lock(children_mutex_);
    auto it = children_.find(connection->fd);
    if (it != children_.end() && it->second == connection) children_.erase(it);
  });
  for (;;) {
    Frame frame = co_await connection->framed.receive();
    memory::TrackingCommand command;
    try {
      command = decode_command(frame.payload);
    } catch (const memtrack::wire::DecodeError& e) {
      throw IoError(IoErrorKind::InvalidData, e.what());
    }
    if (const char* reason = refusal_reason(command)) {
      if (!connection->refusal_logged) {
        logging::error("corvelant::ipc", "Refused a message from child process {}: {}", connection->pid, reason);
        connection->refusal_logged = true;
      }
      continue;
    }
    attribute_to(command, connection->pid);
    if (!state_sender_.send(std::move(command))) throw Error("sending on a closed channel");
  }
}

asio::awaitable<void> ChildProcessManager::receive_join_sample(std::shared_ptr<ChildConnection> connection,
                                                               std::shared_ptr<ReplyChannel> reply) {
  auto deadline = asio::steady_timer::clock_type::now() + JOIN_REPLY_DEADLINE;
  auto sample = co_await receive_reply(std::move(reply), deadline);
  if (!sample || connection->sampled_in_a_cycle) co_return;
  connection->join_sample = std::move(sample);
  // The child may have left while it answered.
  if (connection->closed.load()) keep_departed_sample(*connection);
}

void ChildProcessManager::keep_departed_sample(ChildConnection& connection) {
  if (connection.sampled_in_a_cycle || !connection.join_sample) return;
  std::lock_guard lock(children_mutex_);
  departed_samples_.push_back(std::move(*connection.join_sample));
  connection.join_sample.reset();
}

asio::awaitable<std::vector<performance::ProcessPerformanceSample>> ChildProcessManager::run_command_in_children(
    GetCurrentProcessCallstacks) {
  std::vector<std::shared_ptr<ChildConnection>> children;
  {
    std::lock_guard lock(children_mutex_);
    for (const auto& [fd, child] : children_) {
      if (child->missed_replies < MAX_MISSED_REPLIES) children.push_back(child);
    }
  }
  struct Pending {
    std::shared_ptr<ChildConnection> child;
    std::shared_ptr<ReplyChannel> reply;
  };
  // The deadline is fixed before any request goes out.
  const auto deadline = asio::steady_timer::clock_type::now() + REPLY_DEADLINE;
  std::vector<Pending> pending;
  for (auto& child : children) {
    auto channel = make_reply_channel(runtime_);
    if (!channel) continue;  // no request this cycle
    try {
      if (send_request(*child, std::move(channel->second))) {
        pending.push_back({child, std::move(channel->first)});
      } else {
        ++child->missed_replies;
      }
    } catch (const IoError& e) {
      // Its reading task notices the close and removes it.
      if (!is_connection_closed(e)) {
        print_to_stderr("=Corvelant= Unexpected error sending command to child process via IPC: " + e.chain() + "\n");
      }
    }
  }
  std::vector<performance::ProcessPerformanceSample> samples;
  for (auto& p : pending) {
    if (auto sample = co_await receive_reply(p.reply, deadline)) {
      samples.push_back(std::move(*sample));
      p.child->sampled_in_a_cycle = true;
      p.child->join_sample.reset();
      p.child->missed_replies = 0;
    } else if (++p.child->missed_replies == MAX_MISSED_REPLIES) {
      logging::warn("corvelant::ipc", "A child process has not answered for {} samples; it is no longer sampled",
                    MAX_MISSED_REPLIES);
    }
  }
  std::lock_guard lock(children_mutex_);
  for (auto& sample : departed_samples_) samples.push_back(std::move(sample));
  departed_samples_.clear();
  co_return samples;
}

std::future<std::vector<performance::ProcessPerformanceSample>> ChildProcessManager::start_command_in_children(
    GetCurrentProcessCallstacks command) {
  // Completed on the runtime's own thread. asio::use_future would complete
  // through asio's process-wide system context, whose threads a forked child
  // does not have and whose destructor then hangs that child's exit.
  auto promise = std::make_shared<std::promise<std::vector<performance::ProcessPerformanceSample>>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime_, run_command_in_children(command),
                 [promise](std::exception_ptr error, std::vector<performance::ProcessPerformanceSample> samples) {
                   if (error) {
                     promise->set_exception(error);
                   } else {
                     promise->set_value(std::move(samples));
                   }
                 });
  return future;
}

size_t ChildProcessManager::connected_children() {
  std::lock_guard lock(children_mutex_);
  return children_.size();
}

}  // namespace corvelant::ipc
