#include "src/ipc/transport/framed_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/use_awaitable.hpp>

#include "src/util/error.h"

namespace corvelant::ipc {
namespace {

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> frame_bytes(std::span<const uint8_t> payload, size_t descriptors) {
  if (payload.size() > MAX_PAYLOAD_BYTES) {
    throw IoError(IoErrorKind::InvalidData, "message of " + std::to_string(payload.size()) + " bytes is too large");
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(FRAME_HEADER_BYTES + payload.size());
  put_u32(bytes, static_cast<uint32_t>(payload.size()));
  put_u32(bytes, static_cast<uint32_t>(descriptors));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// One sendmsg; the descriptors ride along when given. Returns the bytes sent
// or -1 with errno.
ssize_t send_some(int fd, std::span<const uint8_t> bytes, std::span<const int> descriptors) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FRAME_DESCRIPTORS)];
  if (!descriptors.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

void FrameDecoder::add_bytes(std::span<const uint8_t> bytes) {
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> FrameDecoder::next() {
  const size_t available = buffer_.size() - start_;
  if (available < FRAME_HEADER_BYTES) return std::nullopt;
  const uint8_t* head = buffer_.data() + start_;
  uint32_t length = read_u32(head);
  uint32_t count = read_u32(head + 4);
  if (length > MAX_PAYLOAD_BYTES) {
    throw IoError(IoErrorKind::InvalidData, "frame of " + std::to_string(length) + " bytes exceeds the limit");
  }
  if (count > MAX_FRAME_DESCRIPTORS) {
    throw IoError(IoErrorKind::InvalidData, "frame announces " + std::to_string(count) + " descriptors");
  }
  if (available < FRAME_HEADER_BYTES + length) return std::nullopt;
  if (descriptors_.size() < count) {
    throw IoError(IoErrorKind::InvalidData, "frame announces " + std::to_string(count) + " descriptors, " +
                                                std::to_string(descriptors_.size()) + " arrived");
  }
  Frame frame;
  frame.payload.assign(head + FRAME_HEADER_BYTES, head + FRAME_HEADER_BYTES + length);
  start_ += FRAME_HEADER_BYTES + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    frame.descriptors.push_back(std::move(descriptors_.front()));
    descriptors_.pop_front();
  }
  return frame;
}

bool FramedSocket::read_available() {
  uint8_t data[64 * 1024];
  iovec iov{data, sizeof data};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FRAME_DESCRIPTORS * 4)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    throw IoError::from_errno(errno);
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      decoder_.add_descriptor(UniqueFd(fd));
    }
  }
  if (message.msg_flags & MSG_CTRUNC) throw IoError(IoErrorKind::InvalidData, "too many descriptors in one message");
  if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "unexpected end of file");
  decoder_.add_bytes({data, static_cast<size_t>(n)});
  return true;
}

asio::awaitable<Frame> FramedSocket::receive() {
  for (;;) {
    if (auto frame = decoder_.next()) co_return std::move(*frame);
    if (!read_available()) co_await socket_.async_wait(Socket::wait_read, asio::use_awaitable);
  }
}

asio::awaitable<void> FramedSocket::send(std::span<const uint8_t> payload, std::span<const int> descriptors) {
  co_await write_bytes(frame_bytes(payload, descriptors.size()), descriptors);
}

asio::awaitable<void> FramedSocket::send_all(const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint8_t> bytes;
  for (const auto& payload : payloads) {
    std::vector<uint8_t> frame = frame_bytes(payload, 0);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  co_await write_bytes(bytes, {});
}

asio::awaitable<void> FramedSocket::write_bytes(std::span<const uint8_t> bytes, std::span<const int> descriptors) {
  std::span<const uint8_t> rest = bytes;
  bool descriptors_sent = descriptors.empty();
  while (!rest.empty()) {
    ssize_t n = send_some(socket_.native_handle(), rest, descriptors_sent ? std::span<const int>{} : descriptors);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        co_await socket_.async_wait(Socket::wait_write, asio::use_awaitable);
        continue;
      }
      throw IoError::from_errno(errno);
    }
    descriptors_sent = true;
    rest = rest.subspan(static_cast<size_t>(n));
  }
}

bool FramedSocket::try_send_now(std::span<const uint8_t> payload, std::span<const int> descriptors) {
  auto sent_or_throw = [](ssize_t n) -> size_t {
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    throw IoError::from_errno(errno);
  };
  if (!unsent_.empty()) {
    size_t n = sent_or_throw(send_some(socket_.native_handle(), unsent_, {}));
    unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<ptrdiff_t>(n));
    if (!unsent_.empty()) return false;
  }
  std::vector<uint8_t> bytes = frame_bytes(payload, descriptors.size());
  size_t n = sent_or_throw(send_some(socket_.native_handle(), bytes, descriptors));
  if (n == 0) return false;  // nothing went out, the descriptors neither
  unsent_.assign(bytes.begin() + static_cast<ptrdiff_t>(n), bytes.end());
  return true;
}

void send_frame_blocking(int fd, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes = frame_bytes(payload, 0);
  std::span<const uint8_t> rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    rest = rest.subspan(static_cast<size_t>(n));
  }
}

}  // namespace corvelant::ipc
