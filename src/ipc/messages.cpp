/*
 * Turns the channel's messages into payload bytes and back. Every encoder here writes through
 * with_end, which appends the end marker, and every decoder reads through without_end, which
 * checks the marker and keeps it from the reader. A receiver asks message_kind first and picks the
 * decoder by its answer. A bare sample carries no tag, so message_kind does not recognise it and
 * its receiver must know what to expect.
 */
#include "src/ipc/messages.h"

namespace corvelant::ipc {
namespace {

constexpr uint8_t PAYLOAD_END = 1;
constexpr uint32_t REQUEST_TAG = 0xFFFF'FF01;
constexpr uint32_t REPLY_TAG = 0xFFFF'FF02;

template <typename Encode>
std::vector<uint8_t> with_end(Encode&& encode) {
  std::vector<uint8_t> out;
  memtrack::wire::Writer writer(out);
  encode(writer);
  out.push_back(PAYLOAD_END);
  return out;
}

template <typename Decode>
auto without_end(std::span<const uint8_t> payload, Decode&& decode) {
  if (payload.empty() || payload.back() != PAYLOAD_END) {
    throw memtrack::wire::DecodeError("message does not end with its end marker");
  }
  // The empty payload was refused above, so the size less one cannot wrap round.
  memtrack::wire::Reader reader(payload.data(), payload.size() - 1);
  auto value = decode(reader);
  // Run after decode, so that bytes it did not consume are noticed.
  reader.expect_end();
  return value;
}

}  // namespace

std::vector<uint8_t> encode_command(const memory::TrackingCommand& command) {
  return with_end([&](memtrack::wire::Writer& w) { memory::encode_command(command, w); });
}

memory::TrackingCommand decode_command(std::span<const uint8_t> payload) {
  return without_end(payload, [](memtrack::wire::Reader& r) { return memory::decode_command(r); });
}

MessageKind message_kind(std::span<const uint8_t> payload) {
  if (payload.size() >= 4) {
    // Assembled low byte first: 01 FF FF FF reads as 0xFFFFFF01, a request.
    uint32_t tag = static_cast<uint32_t>(payload[0]) | static_cast<uint32_t>(payload[1]) << 8 |
                   static_cast<uint32_t>(payload[2]) << 16 | static_cast<uint32_t>(payload[3]) << 24;
    if (tag == REQUEST_TAG) return MessageKind::Request;
    if (tag == REPLY_TAG) return MessageKind::Reply;
  }
  // A payload under four bytes lands here too; an empty one is then refused by without_end when
  // decode_command runs.
  return MessageKind::Command;
}

std::vector<uint8_t> encode_request(uint64_t sequence) {
  return with_end([&](memtrack::wire::Writer& w) {
    w.u32(REQUEST_TAG);
    w.u64(sequence);
  });
}

uint64_t decode_request(std::span<const uint8_t> payload) {
  return without_end(payload, [](memtrack::wire::Reader& r) {
    // Reading the tag also moves the reader past it, to the sequence number.
    if (r.u32() != REQUEST_TAG) throw memtrack::wire::DecodeError("not a sample request");
    return r.u64();
  });
}

std::vector<uint8_t> encode_sample(const performance::ProcessPerformanceSample& sample) {
  return with_end([&](memtrack::wire::Writer& w) { sample.encode(w); });
}

performance::ProcessPerformanceSample decode_sample(std::span<const uint8_t> payload) {
  return without_end(payload, [](memtrack::wire::Reader& r) { return performance::ProcessPerformanceSample::decode(r); });
}

std::vector<uint8_t> encode_reply(uint64_t sequence, const performance::ProcessPerformanceSample& sample) {
  return with_end([&](memtrack::wire::Writer& w) {
    w.u32(REPLY_TAG);
    w.u64(sequence);
    sample.encode(w);
  });
}

SampleReply decode_reply(std::span<const uint8_t> payload) {
  return without_end(payload, [](memtrack::wire::Reader& r) {
    if (r.u32() != REPLY_TAG) throw memtrack::wire::DecodeError("not a sample reply");
    uint64_t sequence = r.u64();
    return SampleReply{sequence, performance::ProcessPerformanceSample::decode(r)};
  });
}

// FramedConnection also reports ConnectionReset when this process's own descriptor was closed, so
// true does not prove that the peer ended.
bool is_connection_closed(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof: return true;
    default: return false;
  }
}

}  // namespace corvelant::ipc
