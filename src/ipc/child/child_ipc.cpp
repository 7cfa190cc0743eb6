#include "src/ipc/child/child_ipc.h"

#include <fcntl.h>

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "src/diagnostics/failure.h"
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

using Protocol = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

constexpr const char* REGISTER_EXIT_HOOK = R"(
import atexit
from corvelant.api import _load_module
child_ipc = _load_module("_corvelant_child_ipc")
atexit.register(child_ipc.clear_child_ipc_queue)
)";

constexpr size_t MAX_BATCH = 4096;

// This process's connection to the parent, once made.
std::atomic<int> CONNECTION_FD{-1};

void print_to_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Answers one request on its own reply channel, from the worker thread:
// taking the sample reads files under /proc.
void answer(UniqueFd reply) {
  try {
    performance::SystemReader system;
    performance::ProcessPerformanceSample sample;
    {
      std::lock_guard lock(system.mutex);
      sample = performance::current_process(system);
    }
    send_frame_blocking(reply.get(), encode_sample(sample));
  } catch (const std::exception&) {
    // The parent stopped waiting (it gives each cycle 5 ms): nothing to do.
  }
}

asio::awaitable<void> handle_incoming_commands(std::shared_ptr<FramedSocket> socket, asio::thread_pool& worker) {
  for (;;) {
    Frame frame;
    uint32_t index;
    try {
      frame = co_await socket->receive();
      index = decode_request(frame.payload);
      if (index >= frame.descriptors.size()) throw IoError(IoErrorKind::InvalidData, "reply channel missing");
    } catch (const IoError& e) {
      if (!is_connection_closed(e)) print_to_stderr("=Corvelant= Error reading IPC command from parent: " + e.chain() + "\n");
      co_return;
    } catch (const memtrack::wire::DecodeError& e) {
      print_to_stderr(std::string("=Corvelant= Error reading IPC command from parent: ") + e.what() + "\n");
      co_return;
    }
    asio::post(worker, [reply = std::make_shared<UniqueFd>(std::move(frame.descriptors[index]))] {
      answer(std::move(*reply));
    });
  }
}

asio::awaitable<void> forward(std::shared_ptr<FramedSocket> socket, Receiver<memory::TrackingCommand>& commands) {
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor,
                                      ::fcntl(commands.event_fd(), F_DUPFD_CLOEXEC, 0));
  for (;;) {
    bool closed = false;
    // Whatever is queued goes out in one write.
    std::vector<std::vector<uint8_t>> batch;
    while (auto command = commands.try_recv(&closed)) {
      try {
        batch.push_back(encode_command(*command));
      } catch (const std::exception& e) {
        throw Error("Error sending from IPC child to parent", Error(e.what()));
      }
      if (batch.size() == MAX_BATCH) break;
    }
    if (!batch.empty()) {
      try {
        co_await socket->send_all(batch);
      } catch (const IoError& e) {
        if (is_connection_closed(e)) co_return;  // the parent has gone
        throw Error("Error sending from IPC child to parent", e);
      }
      continue;
    }
    if (closed) co_return;  // every sender dropped: the process is exiting
    // Memory events arrive without a wake-up each: look again shortly.
    asio::steady_timer pickup(co_await asio::this_coro::executor, channel_detail::PICKUP);
    co_await (ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
              pickup.async_wait(asio::use_awaitable));
  }
}

asio::awaitable<void> connect(std::string path, Receiver<memory::TrackingCommand>& commands, asio::thread_pool& worker) {
  auto executor = co_await asio::this_coro::executor;
  Protocol::socket raw(executor);
  raw.open();
  // Programs this child starts never hold its connection.
  ::fcntl(raw.native_handle(), F_SETFD, FD_CLOEXEC);
  CONNECTION_FD.store(raw.native_handle());
  co_await raw.async_connect(Protocol::endpoint(path), asio::use_awaitable);
  auto socket = std::make_shared<FramedSocket>(std::move(raw));
  asio::co_spawn(executor, handle_incoming_commands(socket, worker), asio::detached);
  co_await forward(socket, commands);
}

void run_ipc_child(const std::string& ipc_directory, Receiver<memory::TrackingCommand> commands,
                   const std::shared_ptr<std::atomic<bool>>& forwarding_done) {
  memory::NoTracking guard;  // the profiler's own work is not the program's memory
  asio::io_context runtime(1);
  asio::thread_pool worker(1);
  std::exception_ptr failure;
  asio::co_spawn(runtime, connect(socket_path(ipc_directory), commands, worker),
                 [&](std::exception_ptr error) {
                   forwarding_done->store(true);
                   failure = error;
                   runtime.stop();
                 });
  runtime.run();
  CONNECTION_FD.store(-1);  // the socket closes with the runtime
  commands.close();  // later commands fail to send; the state handle copes
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      print_to_stderr("=Corvelant= Error in subprocess IPC: " + e.message() + "\n");
    } catch (const std::system_error& e) {
      print_to_stderr("=Corvelant= Error in subprocess IPC: " + e.code().message() + "\n");
    } catch (const std::exception& e) {
      print_to_stderr(std::string("=Corvelant= Error in subprocess IPC: ") + e.what() + "\n");
    }
  }
  worker.stop();
  worker.join();
}

int run_shutdown_hook(void*) {
  try {
    python::run_snippet(REGISTER_EXIT_HOOK);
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

void close_inherited_parent_connection() {
  int fd = CONNECTION_FD.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void register_shutdown_hook() {
  if (Py_AddPendingCall(&run_shutdown_hook, nullptr) != 0) internal_failure("Failed to schedule the subprocess exit hook");
}

}  // namespace corvelant::ipc
