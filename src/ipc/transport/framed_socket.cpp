/*
 * Carries messages over a stream socket as frames: payload length, descriptor count, then the
 * payload. On the way in, receive_available feeds bytes and descriptors to the FrameDecoder, whose
 * next() cuts out whole frames and leaves a partial one for later reads. On the way out, a
 * FramedConnection keeps unsent bytes in unsent_, with sent_ marking how far the socket took them,
 * so a frame cut short resumes at the right byte. send_frame_blocking bypasses that buffer and
 * writes to a bare descriptor.
 */
#include "src/ipc/transport/framed_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "src/util/error.h"

namespace corvelant::ipc {
namespace {

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Low byte first, as read_u32 expects: 300 becomes 2C 01 00 00.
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
  // Sized for MAX_FRAME_DESCRIPTORS, so a caller must not pass more.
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
  // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the program.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

void FrameDecoder::add_bytes(std::span<const uint8_t> bytes) {
  // Consumed bytes are cut off only once they fill half the buffer, which keeps the moving cheap:
  // with 100 bytes buffered, a start_ of 50 compacts and 40 does not.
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
  // Both limits are checked before waiting for the payload, so a bad header fails at once instead
  // of making the buffer grow.
  if (length > MAX_PAYLOAD_BYTES) {
    throw IoError(IoErrorKind::InvalidData, "frame of " + std::to_string(length) + " bytes exceeds the limit");
  }
  if (count > MAX_FRAME_DESCRIPTORS) {
    throw IoError(IoErrorKind::InvalidData, "frame announces " + std::to_string(count) + " descriptors");
  }
  if (available < FRAME_HEADER_BYTES + length) return std::nullopt;
  // Checked only once the whole frame is here, since its descriptors may come with later bytes.
  if (descriptors_.size() < count) {
    throw IoError(IoErrorKind::InvalidData, "frame announces " + std::to_string(count) + " descriptors, " +
                                                std::to_string(descriptors_.size()) + " arrived");
  }
  Frame frame;
  // Copied out before the buffer is cleared below, because head points into it.
  frame.payload.assign(head + FRAME_HEADER_BYTES, head + FRAME_HEADER_BYTES + length);
  start_ += FRAME_HEADER_BYTES + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  // Descriptors are matched to frames purely by arrival order, so each frame must take exactly its
  // own count.
  for (uint32_t i = 0; i < count; ++i) {
    frame.descriptors.push_back(std::move(descriptors_.front()));
    descriptors_.pop_front();
  }
  return frame;
}

int FramedConnection::checked_fd() const {
  int fd = socket_.get();
  if (fd < 0) throw IoError(IoErrorKind::ConnectionReset, "the connection's descriptor was closed by the program");
  return fd;
}

std::vector<Frame> FramedConnection::receive_available() {
  std::vector<Frame> frames;
  for (;;) {
    uint8_t data[64 * 1024];
    iovec iov{data, sizeof data};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FRAME_DESCRIPTORS * 4)];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(checked_fd(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      throw IoError::from_errno(errno);
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // The header's length is taken off first: with 4-byte ints, 8 bytes of data mean two
      // descriptors.
      size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        // Handed to the decoder before the truncation check, so descriptors that did arrive have
        // an owner when it throws.
        decoder_.add_descriptor(UniqueFd(fd));
      }
    }
    if (message.msg_flags & MSG_CTRUNC) throw IoError(IoErrorKind::InvalidData, "too many descriptors in one message");
    if (n == 0) {
      // What came before the end still counts.
      while (auto frame = decoder_.next()) frames.push_back(std::move(*frame));
      // The end of file is not lost: the next call reads zero bytes again and, with no frames
      // left, throws.
      if (!frames.empty()) return frames;
      throw IoError(IoErrorKind::UnexpectedEof, "unexpected end of file");
    }
    decoder_.add_bytes({data, static_cast<size_t>(n)});
    // A short read ends the round; whatever is still queued keeps the socket readable for the next
    // poll. A full buffer suggests more, so the loop goes on.
    if (static_cast<size_t>(n) < sizeof data) break;
  }
  while (auto frame = decoder_.next()) frames.push_back(std::move(*frame));
  return frames;
}

bool FramedConnection::flush() {
  while (has_unsent()) {
    ssize_t n = send_some(checked_fd(), std::span<const uint8_t>(unsent_).subspan(sent_), {});
    if (n < 0) {
      if (errno == EINTR) continue;
      // sent_ keeps its place, so the next flush continues in the middle of the frame.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      throw IoError::from_errno(errno);
    }
    sent_ += static_cast<size_t>(n);
  }
  unsent_.clear();
  sent_ = 0;
  return true;
}

// Only buffers; the bytes leave with a later flush. New frames go behind any unsent rest, so a
// half-sent frame is never split by another.
void FramedConnection::queue(const std::vector<std::vector<uint8_t>>& payloads) {
  if (!has_unsent()) {
    unsent_.clear();
    sent_ = 0;
  }
  for (const auto& payload : payloads) {
    std::vector<uint8_t> frame = frame_bytes(payload, 0);
    unsent_.insert(unsent_.end(), frame.begin(), frame.end());
  }
}

// False means an earlier frame is still stuck and this one was not taken. True means it was
// accepted, though its tail may still wait in unsent_.
bool FramedConnection::try_send_now(std::span<const uint8_t> payload) {
  if (!flush()) return false;
  std::vector<uint8_t> frame = frame_bytes(payload, 0);
  // Overwriting is harmless here, as the flush above emptied the buffer.
  unsent_.assign(frame.begin(), frame.end());
  sent_ = 0;
  flush();
  return true;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int n = ::poll(&entry, 1, timeout_ms);
    // An interrupted wait starts again with the full timeout, so signals can stretch it.
    if (n < 0 && errno == EINTR) continue;
    // Also true for an error or hang-up, which poll reports unasked; the caller learns which from
    // its next read or write.
    return n > 0;
  }
}

void send_frame_blocking(int fd, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes = frame_bytes(payload, 0);
  std::span<const uint8_t> rest = bytes;
  while (!rest.empty()) {
    // Waits only if the descriptor is in blocking mode; on a non-blocking one a full socket gives
    // EAGAIN, which is thrown, perhaps with part of the frame already sent.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    rest = rest.subspan(static_cast<size_t>(n));
  }
}

}  // namespace corvelant::ipc
