#pragma once

#include <cstdint>

namespace corvelant::memory {

// The addresses of this process's sampled blocks that are still live.
//
// Every sampled block is page-aligned, but so are some of the C library's
// blocks: a page-aligned pointer is a sampled block only when its address is
// here. Sharded, so threads freeing different pages rarely share a lock;
// fork-safe.
namespace sampled_addresses {

// True while the calling thread is inside one of the functions below: what
// they free is their own memory, never a sampled block.
bool busy_on_this_thread() noexcept;

void insert(uintptr_t address) noexcept;
bool contains(uintptr_t address) noexcept;
// Removes the address; true when it was there (a sampled block).
bool erase(uintptr_t address) noexcept;

}  // namespace sampled_addresses
}  // namespace corvelant::memory
