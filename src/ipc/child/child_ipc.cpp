#include "src/ipc/child/child_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "src/diagnostics/failure.h"
#include "src/diagnostics/messages.h"
#include "src/ipc/messages.h"
#include "src/ipc/socket_path.h"
#include "src/ipc/transport/framed_socket.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/performance/sampler.h"
#include "src/python/gil.h"
#include "src/python/snippet.h"
#include "src/util/thread.h"

namespace corvelant::ipc {
namespace {

constexpr const char* REGISTER_EXIT_HOOK = R"(
import atexit
from corvelant._library import load_module
atexit.register(load_module("_corvelant_child_ipc").clear_child_ipc_queue)
)";

constexpr size_t MAX_BATCH = 4096;

void print_to_stderr(const std::string& line) { messages::say(line); }

// How long connecting may wait for room in the parent's queue of new
// connections.
constexpr int CONNECT_ATTEMPTS = 500;

OwnFd connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw Error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Programs this child starts never hold its connection.
  OwnFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  for (int attempt = 0;; ++attempt) {
    int fd = socket.get();
    if (fd < 0) throw IoError(IoErrorKind::ConnectionReset, "the connection's descriptor was closed by the program");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || attempt == CONNECT_ATTEMPTS) throw IoError::from_errno(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the parent's queue is full
  }
}

// This process's sample, for a request of the parent's. `system` is kept
// from sample to sample (each thread's times are since its last), and is
// the connection's own: a process forked while its parent's reader was in
// the middle of a sample would otherwise inherit that reader locked, and
// never answer nor forward anything.
std::vector<uint8_t> sample_reply(performance::SystemReader& system, uint64_t sequence) {
  std::lock_guard lock(system.mutex);
  return encode_reply(sequence, performance::current_process(system));
}

// Forwards the commands of this process and answers the parent's requests,
// until the queue is closed and sent or the connection ends.
void forward(FramedConnection& connection, Receiver<memory::TrackingCommand>& commands) {
  performance::SystemReader system;
  for (;;) {
    bool closed = false;
    std::vector<std::vector<uint8_t>> batch;
    while (auto command = commands.try_recv(&closed)) {
      try {
        batch.push_back(encode_command(*command));
      } catch (const std::exception& e) {
        throw Error("Error sending from IPC child to parent", Error(e.what()));
      }
      if (batch.size() == MAX_BATCH) break;
    }
    connection.queue(batch);
    try {
      connection.flush();
    } catch (const IoError& e) {
      if (is_connection_closed(e)) throw;  // the parent has gone
      throw Error("Error sending from IPC child to parent", e);
    }
    if (closed && batch.empty() && !connection.has_unsent()) return;  // every sender dropped: the process is exiting
    int fd = connection.poll_fd();
    if (fd < 0) throw IoError(IoErrorKind::ConnectionReset, "the connection's descriptor was closed by the program");
    // Memory events arrive without a wake-up each: look again shortly.
    pollfd entry{fd, static_cast<short>(POLLIN | (connection.has_unsent() ? POLLOUT : 0)), 0};
    int ready = ::poll(&entry, 1, static_cast<int>(channel_detail::PICKUP.count()));
    if (ready <= 0 || !(entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::vector<std::vector<uint8_t>> replies;
    for (Frame& frame : connection.receive_available()) {
      try {
        replies.push_back(sample_reply(system, decode_request(frame.payload)));
      } catch (const memtrack::wire::DecodeError& e) {
        print_to_stderr(std::string("=Corvelant= Error reading IPC command from parent: ") + e.what() + "\n");
        throw IoError(IoErrorKind::ConnectionReset, "stopped answering");
      }
    }
    connection.queue(replies);
  }
}

void run_ipc_child(const std::string& ipc_directory, Receiver<memory::TrackingCommand> commands,
                   const std::shared_ptr<std::atomic<bool>>& forwarding_done) {
  memory::NoTracking guard;  // the profiler's own work is not the program's memory
  try {
    FramedConnection connection(connect_to(socket_path(ipc_directory)));
    forward(connection, commands);
  } catch (const IoError& e) {
    // The parent has gone, or the program closed our descriptor: this
    // process runs on unprofiled, quietly.
    if (!is_connection_closed(e)) print_to_stderr("=Corvelant= Error in subprocess IPC: " + e.message() + "\n");
  } catch (const Error& e) {
    print_to_stderr("=Corvelant= Error in subprocess IPC: " + e.message() + "\n");
  } catch (const std::exception& e) {
    print_to_stderr(std::string("=Corvelant= Error in subprocess IPC: ") + e.what() + "\n");
  }
  forwarding_done->store(true);
  commands.close();  // later commands fail to send; the state handle copes
}

int run_shutdown_hook(void*) {
  try {
    python::run_launcher_snippet(REGISTER_EXIT_HOOK);
  } catch (const Error& e) {
    try {
      internal_failure("Failed to register the subprocess exit hook: " + e.chain());
    } catch (const InternalFailure&) {
    }
  }
  return 0;
}

}  // namespace

void start_child_ipc_thread(std::string ipc_directory, Receiver<memory::TrackingCommand> commands,
                            std::shared_ptr<std::atomic<bool>> forwarding_done) {
  auto receiver = std::make_shared<Receiver<memory::TrackingCommand>>(std::move(commands));
  spawn_detached("corvelant-child", [ipc_directory = std::move(ipc_directory), receiver, forwarding_done] {
    run_ipc_child(ipc_directory, std::move(*receiver), forwarding_done);
  });
}

void register_shutdown_hook() {
  if (Py_AddPendingCall(&run_shutdown_hook, nullptr) != 0) internal_failure("Failed to schedule the subprocess exit hook");
}

}  // namespace corvelant::ipc
