#pragma once

#include <cstdint>
#include <optional>

namespace corvelant::memory {

// Where a sampled block lives.
enum class SampledKind : uint8_t {
  OwnMapping,  // a small block in a mapping of its own (sampled_blocks)
  Libc,        // a block of the threshold or more, the C library's
};

// The addresses of this process's sampled blocks that are still live.
//
// free() looks here only for a pointer that may be a sampled block: a
// page-aligned one (small sampled blocks are), or one whose chunk is at
// least the sampling threshold (every request that large is sampled).
// Sharded, so threads freeing different pages rarely share a lock.
namespace sampled_addresses {

// Around fork: every shard is locked before, and unlocked in both processes
// right after, before anything else runs in the child that may free memory
// (so by the fork handlers, not a handler of its own whose turn may come
// too late).
void lock_for_fork() noexcept;
void unlock_after_fork() noexcept;

// True while the calling thread is inside one of the functions below: what
// they free is their own memory, never a sampled block.
bool busy_on_this_thread() noexcept;

void insert(uintptr_t address, SampledKind kind) noexcept;
std::optional<SampledKind> find(uintptr_t address) noexcept;
// Removes the address; its kind when it was there (a sampled block).
std::optional<SampledKind> erase(uintptr_t address) noexcept;

}  // namespace sampled_addresses
}  // namespace corvelant::memory
