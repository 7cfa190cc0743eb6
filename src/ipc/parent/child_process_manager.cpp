#include "src/ipc/parent/child_process_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "src/diagnostics/failure.h"
#include "src/diagnostics/logging.h"
#include "src/diagnostics/messages.h"
#include "src/ipc/socket_path.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/performance/page_sharing.h"
#include "src/performance/sampler.h"

namespace corvelant::ipc {

// A connected child. Its messages are read on the listener thread only;
// requests are written under `send_mutex`; the rest is guarded by the
// manager's mutex.
class ChildConnection {
 public:
  ChildConnection(OwnFd socket, uint32_t pid) : connection(std::move(socket)), pid(pid) {}
  FramedConnection connection;
  std::mutex send_mutex;
  // The child's process id as the kernel reports it; 0 when unknown.
  const uint32_t pid;
  bool refusal_logged = false;

  bool closed = false;
  uint64_t join_sequence = 0;  // the request sent as it connected
  std::optional<performance::ProcessPerformanceSample> join_sample;
  bool sampled_in_a_cycle = false;
  unsigned missed_replies = 0;
  uint64_t awaited = 0;  // the request a cycle waits on, 0 for none
  std::optional<performance::ProcessPerformanceSample> reply;
  // What the child last answered, which a cycle it misses stands on: a live
  // process late to answer still holds its memory.
  std::optional<performance::ProcessUid> last_process;
  uint64_t last_resident_bytes = 0;
};

namespace {

std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};

constexpr int POLL_INTERVAL_MS = 250;

void print_to_stderr(const std::string& line) { messages::say(line); }

// The peer's credentials; nullopt when the kernel cannot tell.
std::optional<ucred> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

// More than a process can address: no real child reports such a size.
constexpr uint64_t MAX_CREDIBLE_BYTES = 1ull << 47;

bool held_is_credible(int64_t held) {
  return held == memory::NO_HELD_COUNT ||
         (held >= -static_cast<int64_t>(MAX_CREDIBLE_BYTES) && held <= static_cast<int64_t>(MAX_CREDIBLE_BYTES));
}

// Why a child's command is refused, or nullptr. A child only ever reports
// its own memory; resetting the job is the job's business.
const char* refusal_reason(const memory::TrackingCommand& command) {
  return std::visit(
      [](const auto& c) -> const char* {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, memory::AddAllocationCommand> || std::is_same_v<C, memory::AddMmapCommand> ||
                      std::is_same_v<C, memory::RemoveMmapCommand>) {
          if (c.size > MAX_CREDIBLE_BYTES) return "a size no process can have";
          return held_is_credible(c.held) ? nullptr : "a count no process can have";
        } else if constexpr (std::is_same_v<C, memory::RemoveAllocationCommand>) {
          return held_is_credible(c.held) ? nullptr : "a count no process can have";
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

}  // namespace

size_t connection_budget() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return std::max<size_t>(4, limit.rlim_cur / 8);
}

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

OwnFd ChildProcessManager::listen_on(const std::string& path) {
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) throw IoError::from_errno(errno, "Failed to listen on Unix socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw Error("Failed to listen on Unix socket: path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening.get(), 128) != 0) {
    throw IoError::from_errno(errno, "Failed to listen on Unix socket");
  }
  return OwnFd(listening.release());
}

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_ipc_parent(const std::string& ipc_directory,
                                                                         Sender<memory::TrackingCommand> state_sender) {
  std::string path = socket_path(ipc_directory);
  OwnFd listening = listen_on(path);
  int wake[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake) != 0) {
    throw IoError::from_errno(errno, "Failed to listen on Unix socket");
  }
  std::unique_ptr<ChildProcessManager> manager(new ChildProcessManager());
  manager->state_sender_ = std::move(state_sender);
  manager->socket_path_ = path;
  manager->listening_ = std::move(listening);
  manager->wake_read_ = OwnFd(wake[0]);
  manager->wake_write_ = OwnFd(wake[1]);
  ChildProcessManager* self = manager.get();
  self->listener_thread_ = OwnThread::spawn("corvelant-ipc", [self] {
    memory::NoTracking guard;
    self->serve();
  });
  return manager;
}

ChildProcessManager::~ChildProcessManager() {
  // Only tests end a manager; in a profiled process it lives until exit.
  stopping_.store(true);
  if (int fd = wake_write_.get(); fd >= 0) {
    char byte = 1;
    [[maybe_unused]] auto n = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  listener_thread_.join();
}

void ChildProcessManager::serve() {
  std::vector<pollfd> polled;
  std::vector<std::shared_ptr<ChildConnection>> served;
  while (!stopping_.load()) {
    if (listening_.get() < 0 && !listening_.empty()) listen_again();
    polled.clear();
    served.clear();
    polled.push_back({wake_read_.get(), POLLIN, 0});
    polled.push_back({listening_.get(), POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      for (const auto& child : children_) {
        polled.push_back({child->connection.poll_fd(), POLLIN, 0});
        served.push_back(child);
      }
    }
    // A descriptor the program closed reads -1 here and is not watched.
    int ready = ::poll(polled.data(), polled.size(), POLL_INTERVAL_MS);
    if (ready < 0 && errno != EINTR) ready = 0;
    if (ready <= 0) {
      // A child whose descriptor the program closed is polled no more.
      for (size_t i = 0; i < served.size(); ++i) {
        if (polled[i + 2].fd < 0) drop(served[i]);
      }
      continue;
    }
    if (polled[0].revents) {
      char drained[64];
      while (::recv(polled[0].fd, drained, sizeof drained, MSG_DONTWAIT) > 0) {
      }
    }
    if (polled[1].revents) accept_children();
    for (size_t i = 0; i < served.size(); ++i) {
      if (polled[i + 2].fd < 0 || polled[i + 2].revents) read_from(served[i]);
    }
  }
}

// The program closed the listening socket (a daemon closing every
// descriptor): children that start from now on join through a new one at
// the same path.
void ChildProcessManager::listen_again() {
  listening_.release();
  ::unlink(socket_path_.c_str());
  try {
    listening_ = listen_on(socket_path_);
  } catch (const std::exception&) {
    // No more children join; those connected stay.
  }
}

void ChildProcessManager::accept_children() {
  for (;;) {
    int listening = listening_.get();
    if (listening < 0) return;  // closed by the program: no more children join
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        static bool reported = false;
        if (!reported) {
          print_to_stderr(std::string("=Corvelant= Error accepting unix socket for subprocess IPC: ") +
                          std::strerror(errno) + "\n");
          reported = true;
        }
      }
      return;
    }
    OwnFd socket(fd);
    auto peer = peer_credentials(socket.number());
    if (!peer || peer->uid != ::geteuid()) {
      logging::error("corvelant::ipc", "Refused a subprocess IPC connection from another user");
      continue;  // the socket closes as it goes out of scope
    }
    size_t connected;
    {
      std::lock_guard lock(mutex_);
      connected = children_.size();
    }
    if (connected >= connection_budget()) {
      // The program's descriptors come first: this child runs unprofiled.
      if (!refused_for_budget_) {
        refused_for_budget_ = true;
        print_to_stderr("=Corvelant= More child processes than the descriptor limit leaves room for: "
                        "those beyond " + std::to_string(connection_budget()) +
                        " are not profiled (raise it with ulimit -n)\n");
      }
      continue;
    }
    auto child = std::make_shared<ChildConnection>(std::move(socket), static_cast<uint32_t>(peer->pid));
    uint64_t sequence;
    {
      std::lock_guard lock(mutex_);
      sequence = next_sequence_++;
      child->join_sequence = sequence;
      children_.push_back(child);
    }
    // The first request goes out before any cycle can write to this child.
    if (!request_sample(*child, sequence)) drop(child);
  }
}

bool ChildProcessManager::request_sample(ChildConnection& child, uint64_t sequence) {
  try {
    std::lock_guard lock(child.send_mutex);
    return child.connection.try_send_now(encode_request(sequence));
  } catch (const IoError& e) {
    // Its reading notices the close and drops it.
    if (!is_connection_closed(e)) {
      print_to_stderr("=Corvelant= Unexpected error sending command to child process via IPC: " + e.chain() + "\n");
    }
    return true;
  }
}

void ChildProcessManager::read_from(const std::shared_ptr<ChildConnection>& child) {
  try {
    for (Frame& frame : child->connection.receive_available()) {
      switch (message_kind(frame.payload)) {
        case MessageKind::Reply:
          deliver_reply(*child, decode_reply(frame.payload));
          break;
        case MessageKind::Request:
          throw IoError(IoErrorKind::InvalidData, "a child sent a sample request");
        case MessageKind::Command: {
          memory::TrackingCommand command = decode_command(frame.payload);
          if (const char* reason = refusal_reason(command)) {
            if (!child->refusal_logged) {
              logging::error("corvelant::ipc", "Refused a message from child process {}: {}", child->pid, reason);
              child->refusal_logged = true;
            }
            break;
          }
          attribute_to(command, child->pid);
          if (!state_sender_.send(std::move(command))) throw Error("sending on a closed channel");
          break;
        }
      }
    }
  } catch (const IoError& e) {
    if (!is_connection_closed(e)) {
      print_to_stderr("=Corvelant= Error handling subprocess IPC in parent: Err(" + e.chain() + ")\n");
    }
    drop(child);
  } catch (const memtrack::wire::DecodeError& e) {
    print_to_stderr(std::string("=Corvelant= Error handling subprocess IPC in parent: Err(") + e.what() + ")\n");
    drop(child);
  } catch (const std::exception& e) {
    print_to_stderr(std::string("=Corvelant= Error handling subprocess IPC in parent: Err(") + e.what() + ")\n");
    drop(child);
  }
}

void ChildProcessManager::deliver_reply(ChildConnection& child, SampleReply reply) {
  std::lock_guard lock(mutex_);
  if (reply.sequence == child.awaited) {
    child.reply = std::move(reply.sample);
    replied_.notify_all();
  } else if (reply.sequence == child.join_sequence && !child.sampled_in_a_cycle) {
    child.join_sample = std::move(reply.sample);
  }
}

void ChildProcessManager::drop(const std::shared_ptr<ChildConnection>& child) {
  {
    std::lock_guard lock(mutex_);
    if (child->closed) return;
    child->closed = true;
    // A child that left before any cycle reached it is represented once.
    if (!child->sampled_in_a_cycle && child->join_sample) {
      departed_samples_.push_back(std::move(*child->join_sample));
      child->join_sample.reset();
    }
    std::erase(children_, child);
    replied_.notify_all();
  }
  // Whatever it still held ended with it, and its share of the pages it had
  // in common with the rest goes back to them.
  performance::note_page_sharing_changed();
  if (child->pid != 0) state_sender_.send(memory::ProcessGoneCommand{child->pid});
}

std::future<std::vector<performance::ProcessPerformanceSample>> ChildProcessManager::start_command_in_children(
    GetCurrentProcessCallstacks) {
  // The deadline is fixed before any request goes out.
  const auto deadline = std::chrono::steady_clock::now() + REPLY_DEADLINE;
  std::vector<std::pair<std::shared_ptr<ChildConnection>, uint64_t>> asked;
  {
    std::lock_guard lock(mutex_);
    for (const auto& child : children_) {
      if (child->missed_replies >= MAX_MISSED_REPLIES) continue;
      child->awaited = next_sequence_++;
      child->reply.reset();
      asked.emplace_back(child, child->awaited);
    }
  }
  std::vector<std::shared_ptr<ChildConnection>> pending;
  for (auto& [child, sequence] : asked) {
    if (request_sample(*child, sequence)) {
      pending.push_back(child);
    } else {
      std::lock_guard lock(mutex_);
      child->awaited = 0;
      ++child->missed_replies;
    }
  }
  return std::async(std::launch::deferred, [this, deadline, pending = std::move(pending)] {
    std::vector<performance::ProcessPerformanceSample> samples;
    std::unique_lock lock(mutex_);
    replied_.wait_until(lock, deadline, [&] {
      return std::all_of(pending.begin(), pending.end(),
                         [](const auto& child) { return child->reply.has_value() || child->closed; });
    });
    for (const auto& child : pending) {
      child->awaited = 0;
      if (child->reply) {
        child->last_process = child->reply->process;
        child->last_resident_bytes = child->reply->resident_bytes;
        samples.push_back(std::move(*child->reply));
        child->reply.reset();
        child->sampled_in_a_cycle = true;
        child->join_sample.reset();
        child->missed_replies = 0;
      } else if (!child->closed) {
        if (++child->missed_replies == MAX_MISSED_REPLIES) {
          logging::warn("corvelant::ipc", "A child process has not answered for {} samples; it is no longer sampled",
                        MAX_MISSED_REPLIES);
        } else if (child->last_process) {
          // No stacks nor times: those come with its next answer, which
          // covers the stretch it missed.
          performance::ProcessPerformanceSample late;
          late.process = *child->last_process;
          late.resident_bytes = child->last_resident_bytes;
          samples.push_back(std::move(late));
        }
      }
    }
    for (auto& sample : departed_samples_) samples.push_back(std::move(sample));
    departed_samples_.clear();
    return samples;
  });
}

size_t ChildProcessManager::connected_children() {
  std::lock_guard lock(mutex_);
  return children_.size();
}

}  // namespace corvelant::ipc
