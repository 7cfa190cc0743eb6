#pragma once

#include <cstdint>
#include <optional>

namespace corvelant::memory {

// How many bytes of [start, end) in this process are resident (touched and
// not given back); nullopt when the range is not mapped as a whole any
// more. Costs one system call per 256 MiB. Not for concurrent use.
std::optional<uint64_t> touched_bytes(uintptr_t start, uintptr_t end);

}  // namespace corvelant::memory
