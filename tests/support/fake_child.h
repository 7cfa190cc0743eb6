#pragma once

// A stand-in for a profiled child process on the parent's IPC socket: a
// blocking socket that speaks the frame format. Shared by the manager's
// tests and its benchmark.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/ipc/messages.h"
#include "src/ipc/socket_path.h"
#include "src/ipc/transport/framed_socket.h"

namespace corvelant::test_support {

using ipc::encode_command;
using ipc::FRAME_HEADER_BYTES;
using ipc::send_frame_blocking;
using ipc::socket_path;

class FakeChild {
 public:
  explicit FakeChild(const std::string& directory) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socket_path(directory);
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close();
      throw std::runtime_error("FakeChild: cannot connect to " + path);
    }
  }
  FakeChild(const FakeChild&) = delete;
  FakeChild& operator=(const FakeChild&) = delete;
  ~FakeChild() { close(); }

  void close() {
    // The shutdown wakes a serving thread blocked reading the socket.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  void send_raw(std::span<const uint8_t> payload) { send_frame_blocking(fd_, payload); }
  void send_command(const memory::TrackingCommand& command) { send_raw(encode_command(command)); }

  // Answers every sample request with a reply carrying `sample`, each after
  // `delay` (or what set_delay says later), on a detached thread, until the
  // socket is shut down or closed.
  void serve(std::chrono::milliseconds delay, performance::ProcessPerformanceSample sample) {
    set_delay(delay);
    std::thread([fd = fd_, delay = delay_, sample = std::move(sample), answered = answered_] {
      for (std::optional<uint64_t> sequence; (sequence = receive_request(fd));) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->load()));
        try {
          send_frame_blocking(fd, ipc::encode_reply(*sequence, sample));
          ++*answered;
        } catch (...) {
        }
      }
    }).detach();
  }
  void set_delay(std::chrono::milliseconds delay) { delay_->store(delay.count()); }
  // Requests answered so far.
  int answered() const { return answered_->load(); }

 private:
  // The sequence number of the next request; nullopt at the end of the
  // stream.
  static std::optional<uint64_t> receive_request(int fd) {
    uint8_t header[FRAME_HEADER_BYTES];
    if (::recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
    uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    std::vector<uint8_t> payload(length);
    if (::recv(fd, payload.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return std::nullopt;
    try {
      return ipc::decode_request(payload);
    } catch (...) {
      return std::nullopt;
    }
  }

  int fd_ = -1;
  std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int64_t>> delay_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace corvelant::test_support
