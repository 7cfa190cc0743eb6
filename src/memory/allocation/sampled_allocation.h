#pragma once

#include <cstddef>
#include <cstdint>

#include "src/memory/allocation/sampled_addresses.h"

// The two ends of a sampled block's life, shared by the C library's
// allocation functions and Python's allocator hooks.
//
// A request of the sampling threshold or more is served by the C library as
// usual (its heap and its own mappings, with all their reuse of freed
// memory), and recorded; free() finds it by its chunk's size. A smaller
// sampled request is served from a mapping of its own, page-aligned, which
// free() finds by its alignment.
namespace corvelant::memory {

// A new sampled block of `size` bytes standing for `weight` bytes, reported
// to the state thread with the calling thread's stack; nullptr when there is
// no memory. Cold: runs inside the no-tracking guard.
void* allocate_sampled(size_t alignment, size_t size, uint64_t weight, bool zero) noexcept;

// Records `block`, already allocated, as a sampled block.
void record_sampled(void* block, SampledKind kind, uint64_t weight) noexcept;

// Reports a sampled block gone and gives its memory back.
void release_sampled(void* block, SampledKind kind) noexcept;

// What a live sampled block counts in the bytes the process holds: the
// bytes asked for when it has a mapping of its own, else its chunk's.
int64_t sampled_held_bytes(const void* block, SampledKind kind) noexcept;

// Withdraws the report of live sampled `block`, which stays live and
// sampled: its removal, reported when it is freed, then finds nothing.
void withdraw_report(void* block) noexcept;

void report_allocation(void* block, uint64_t weight) noexcept;
void report_removal(void* block) noexcept;

}  // namespace corvelant::memory
