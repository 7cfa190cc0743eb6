#pragma once

namespace corvelant::memory {

// Checks, on the running C library, the facts the interposers rely on: the
// next malloc is glibc's, fresh memory reads as zero, and the chunk flag
// tells mapped blocks from heap blocks. A failure is an internal failure
// with the exact assertion text.
void allocator_environment_check();

}  // namespace corvelant::memory
