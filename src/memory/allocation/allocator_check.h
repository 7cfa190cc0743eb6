#pragma once

#include <optional>
#include <string>

namespace corvelant::memory {

// Checks, on the running C library, the facts the interposers rely on:
// fresh memory reads as zero, and the chunk flag tells mapped blocks from
// heap blocks. A failure is an internal failure with the exact assertion
// text. Returns the file of another allocator preloaded after this library
// (jemalloc, tcmalloc, one's own), if any: the interposers always forward
// to glibc's own entry points, so the program then allocates with glibc.
std::optional<std::string> allocator_environment_check();

}  // namespace corvelant::memory
