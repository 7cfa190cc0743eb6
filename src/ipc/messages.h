#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "memtrack/util/wire.h"
#include "src/memory/api/commands.h"
#include "src/performance/records.h"
#include "src/util/error.h"

// The messages of the parent/child channel. Each payload is the message's
// own bytes followed by one byte with the value 1. Requests and replies
// begin with a tag no command's variant index can have.
namespace corvelant::ipc {

// A request to a child for the call stacks and thread states of all its
// threads. The child answers on the same connection, in a reply that names
// the request's sequence number.
struct GetCurrentProcessCallstacks {};

// What a message on the connection is: a memory command (child to parent),
// a sample request (parent to child) or a sample reply (child to parent).
enum class MessageKind { Command, Request, Reply };
// Tells by the first four bytes, which for a command are its variant index.
MessageKind message_kind(std::span<const uint8_t> payload);

std::vector<uint8_t> encode_command(const memory::TrackingCommand& command);
memory::TrackingCommand decode_command(std::span<const uint8_t> payload);

std::vector<uint8_t> encode_request(uint64_t sequence);
// The request's sequence number.
uint64_t decode_request(std::span<const uint8_t> payload);

std::vector<uint8_t> encode_sample(const performance::ProcessPerformanceSample& sample);
performance::ProcessPerformanceSample decode_sample(std::span<const uint8_t> payload);

struct SampleReply {
  uint64_t sequence;
  performance::ProcessPerformanceSample sample;
};
std::vector<uint8_t> encode_reply(uint64_t sequence, const performance::ProcessPerformanceSample& sample);
SampleReply decode_reply(std::span<const uint8_t> payload);

// A connection reset, a broken pipe or an unexpected end of file: the peer
// has gone away.
bool is_connection_closed(const IoError& error);

}  // namespace corvelant::ipc
