#pragma once

#include <cstddef>
#include <cstdint>

// The two ends of a sampled block's life, shared by the C library's
// allocation functions and Python's allocator hooks.
namespace corvelant::memory {

// A new sampled block of `size` bytes standing for `weight` bytes, reported
// to the state thread with the calling thread's stack; nullptr when there is
// no memory. Cold: runs inside the no-tracking guard.
void* allocate_sampled(size_t alignment, size_t size, uint64_t weight, bool zero) noexcept;

void report_allocation(void* block, uint64_t weight) noexcept;
void report_removal(void* block) noexcept;

}  // namespace corvelant::memory
