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

  // Answers every sample request with `reply`, each after `delay`, on a
  // detached thread, until the socket is shut down or closed.
  void serve(std::chrono::milliseconds delay, std::vector<uint8_t> reply) {
    std::thread([fd = fd_, delay, reply = std::move(reply), answered = answered_] {
      for (int reply_fd; (reply_fd = receive_request(fd)) >= 0; ::close(reply_fd)) {
        std::this_thread::sleep_for(delay);
        try {
          send_frame_blocking(reply_fd, reply);
          ++*answered;
        } catch (...) {
        }
      }
    }).detach();
  }
  // Requests answered so far.
  int answered() const { return answered_->load(); }

 private:
  // A request is a frame of a 5-byte payload carrying the reply socket;
  // returns that socket, or -1 at the end of the stream.
  static int receive_request(int fd) {
    uint8_t header[FRAME_HEADER_BYTES];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{header, sizeof header};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return -1;
    int reply_fd;
    std::memcpy(&reply_fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof reply_fd);
    uint8_t payload[5];
    if (::recv(fd, payload, sizeof payload, MSG_WAITALL) != static_cast<ssize_t>(sizeof payload)) {
      ::close(reply_fd);
      return -1;
    }
    return reply_fd;
  }

  int fd_ = -1;
  std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvelant::test_support
