#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "src/util/unique_fd.h"

// Messages over a Unix stream socket, each a payload plus file descriptors.
//
// A frame is an 8-byte header (payload length, descriptor count, both
// 32-bit little-endian) and the payload; the descriptors travel as
// SCM_RIGHTS with the header's bytes. The reader checks every header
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

class FramedSocket {
 public:
  using Socket = asio::local::stream_protocol::socket;

  explicit FramedSocket(Socket socket) : socket_(std::move(socket)) {}

  // The next frame; at the end of the stream an IoError of kind
  // UnexpectedEof ("unexpected end of file").
  asio::awaitable<Frame> receive();
  // Sends one frame; the descriptors stay the caller's.
  asio::awaitable<void> send(std::span<const uint8_t> payload, std::span<const int> descriptors = {});
  // Sends several frames without descriptors in as few writes as the socket
  // allows.
  asio::awaitable<void> send_all(const std::vector<std::vector<uint8_t>>& payloads);
  // Sends one frame without waiting, for a peer that may have stopped
  // reading. What the socket cannot take now is kept and goes out first on
  // the next call; while part of an earlier frame is still kept, nothing new
  // is queued and the result is false. Not to be mixed with send().
  bool try_send_now(std::span<const uint8_t> payload, std::span<const int> descriptors = {});

  int native_handle() { return socket_.native_handle(); }
  Socket& socket() { return socket_; }

 private:
  asio::awaitable<void> write_bytes(std::span<const uint8_t> bytes, std::span<const int> descriptors);
  // Reads what is available without blocking; false when nothing was.
  bool read_available();

  Socket socket_;
  FrameDecoder decoder_;
  std::vector<uint8_t> unsent_;
};

// Sends one frame on a blocking socket descriptor (from a worker thread).
void send_frame_blocking(int fd, std::span<const uint8_t> payload);

}  // namespace corvelant::ipc
