// One request cycle of the parent over 1, 8 and 32 connected children, each
// answering at once with a sample of 10 threads 20 frames deep: the cycle
// must stay well inside the 47 ms sampling period.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "src/ipc/messages.h"
#include "src/ipc/parent/child_process_manager.h"
#include "src/ipc/socket_path.h"
#include "src/ipc/transport/framed_socket.h"

namespace {

using namespace corvelant;

std::vector<uint8_t> typical_sample() {
  performance::ProcessPerformanceSample sample;
  sample.process.value = 4242;
  for (uint64_t t = 0; t < 10; ++t) {
    std::vector<memtrack::CallSiteId> frames;
    for (uint64_t f = 0; f < 20; ++f) frames.push_back({memtrack::FunctionId::of(f), memtrack::LineNumberInfo::bytecode_index(8)});
    sample.python_callstacks.push_back({GlobalThreadId{t}, memtrack::Callstack::from_vec(frames), performance::ThreadStatus::Running});
  }
  return ipc::encode_sample(sample);
}

void serve_requests(int fd, std::vector<uint8_t> reply_payload) {
  for (;;) {
    uint8_t header[8];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{header, sizeof header};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, MSG_WAITALL) != 8) return;
    int reply;
    std::memcpy(&reply, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof reply);
    uint8_t payload[5];
    if (::recv(fd, payload, sizeof payload, MSG_WAITALL) != 5) return;
    try {
      ipc::send_frame_blocking(reply, reply_payload);
    } catch (...) {
    }
    ::close(reply);
  }
}

void BM_RequestCycle(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("corvelant-ipc-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto [sender, receiver] = make_channel<memory::TrackingCommand>();
  auto manager = ipc::ChildProcessManager::run_ipc_parent(dir.string(), sender);
  std::vector<int> children;
  for (int64_t i = 0; i < state.range(0); ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, ipc::socket_path(dir.string()).c_str());
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::thread(serve_requests, fd, typical_sample()).detach();
    children.push_back(fd);
  }
  while (manager->connected_children() != static_cast<size_t>(state.range(0))) std::this_thread::yield();
  size_t answered = 0, cycles = 0;
  for (auto _ : state) {
    answered += manager->run_command_in_children_blocking({}).size();
    ++cycles;
  }
  state.counters["answered_per_cycle"] = static_cast<double>(answered) / static_cast<double>(cycles);
  for (int fd : children) ::shutdown(fd, SHUT_RDWR);
  manager.reset();
  for (int fd : children) ::close(fd);
  fs::remove_all(dir);
}
BENCHMARK(BM_RequestCycle)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
