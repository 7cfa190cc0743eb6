#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "memtrack/util/wire.h"
#include "src/memory/api/commands.h"
#include "src/performance/records.h"
#include "src/util/error.h"

// The messages of the parent/child channel. Each payload is the message's
// own bytes followed by one byte with the value 1.
namespace corvelant::ipc {

// A request to a child for the call stacks and thread states of all its
// threads. Carries no fields: on the wire, the index of its reply channel
// in the frame's descriptors (always 0).
struct GetCurrentProcessCallstacks {};

std::vector<uint8_t> encode_command(const memory::TrackingCommand& command);
memory::TrackingCommand decode_command(std::span<const uint8_t> payload);

std::vector<uint8_t> encode_request();
// The index of the reply channel among the frame's descriptors.
uint32_t decode_request(std::span<const uint8_t> payload);

std::vector<uint8_t> encode_sample(const performance::ProcessPerformanceSample& sample);
performance::ProcessPerformanceSample decode_sample(std::span<const uint8_t> payload);

// A connection reset, a broken pipe or an unexpected end of file: the peer
// has gone away.
bool is_connection_closed(const IoError& error);

}  // namespace corvelant::ipc
