#pragma once

#include <cstdint>

namespace corvelant::memory {

// The addresses of this process's sampled blocks that are still live.
//
// Every sampled block is page-aligned, but so are about one in 256 other
// blocks, and a program that frees and reallocates one of those in a loop
// would otherwise send a removal to the state thread on every free. A free
// is reported only when its address is here; the tracker's view is the
// same, since it ignores addresses it does not hold. Sharded, so threads
// freeing different pages rarely share a lock; fork-safe.
namespace sampled_addresses {

void insert(uintptr_t address) noexcept;
// Removes the address; true when it was there (a sampled block).
bool erase(uintptr_t address) noexcept;

}  // namespace sampled_addresses
}  // namespace corvelant::memory
