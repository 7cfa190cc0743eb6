#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <span>
#include <vector>

#include "src/util/own_fd.h"
#include "src/util/unique_fd.h"

// Messages over a Unix stream socket, each a payload plus file descriptors.
//
// A frame is an 8-byte header (payload length, descriptor count, both
// 32-bit little-endian) and the payload; descriptors (none are sent today)
// would travel as SCM_RIGHTS with the header's bytes. The reader checks every header
// against its limits before it buffers anything, so a hostile peer can
// cause an error but not a large allocation.
namespace corvelant::ipc {

inline constexpr uint32_t MAX_PAYLOAD_BYTES = 64 << 20;
inline constexpr uint32_t MAX_FRAME_DESCRIPTORS = 4;
inline constexpr size_t FRAME_HEADER_BYTES = 8;

struct Frame {
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> descriptors;
};

// Parses frames out of received bytes and descriptors; the part of the
// reader that involves no I/O (and that the fuzzer drives).
class FrameDecoder {
 public:
  void add_bytes(std::span<const uint8_t> bytes);
  void add_descriptor(UniqueFd fd) { descriptors_.push_back(std::move(fd)); }
  // The next complete frame; throws IoError (InvalidData) on a header beyond
  // the limits or a frame whose descriptors did not arrive with it.
  std::optional<Frame> next();
  bool has_partial_frame() const { return start_ < buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // consumed bytes at the front, dropped in bulk
  std::deque<UniqueFd> descriptors_;
};

// One end of a framed stream over a non-blocking Unix socket of our own.
// The descriptor is checked before every use (the program may have closed
// it); once lost it reads as a closed connection. Not thread-safe: callers
// serialise sends, and receiving happens on one thread.
class FramedConnection {
 public:
  explicit FramedConnection(OwnFd socket) : socket_(std::move(socket)) {}

  // The frames complete with what has arrived. Throws IoError: of kind
  // UnexpectedEof at the end of the stream, ConnectionReset when the
  // descriptor is no longer ours.
  std::vector<Frame> receive_available();
  // Queues one frame and sends what the socket takes now. While part of an
  // earlier frame is still unsent, nothing new is queued and the result is
  // false.
  bool try_send_now(std::span<const uint8_t> payload);
  // Queues frames to go out after what is queued already.
  void queue(const std::vector<std::vector<uint8_t>>& payloads);
  // Sends what is queued as far as the socket takes it; true when nothing is
  // left.
  bool flush();
  bool has_unsent() const { return sent_ < unsent_.size(); }

  // For a poll set; -1 once the descriptor is lost.
  int poll_fd() const { return socket_.get(); }

 private:
  int checked_fd() const;

  OwnFd socket_;
  FrameDecoder decoder_;
  std::vector<uint8_t> unsent_;
  size_t sent_ = 0;
};

// Waits until `fd` is readable (or writable) or `timeout_ms` passes; false
// on timeout. Interrupted waits resume.
bool wait_for(int fd, short events, int timeout_ms);

// Sends one frame on a blocking socket descriptor (from a worker thread).
void send_frame_blocking(int fd, std::span<const uint8_t> payload);

}  // namespace corvelant::ipc
