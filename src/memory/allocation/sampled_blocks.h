#pragma once

#include <cstddef>

// Where small sampled blocks live: each in an anonymous mapping of its own.
//
// A block is laid out as the C library lays out a chunk it maps itself: a
// header page, then the block, page-aligned, with the chunk's offset and
// size words (and the flag that says "mapped") just before it. The C
// library's free, realloc and malloc_usable_size therefore accept a sampled
// block as one of their own, should one ever reach them, and free() tells a
// sampled block from the rest by its alignment before anything else.
//
// Freed mappings up to a bounded total are kept and handed out again for
// requests of the same size, so a program that keeps sampling the same
// request reuses pages it has already touched.
//
// Nothing here blocks: a cache another thread holds (or a parent held at
// fork) is simply passed by.
namespace corvelant::memory::sampled_blocks {

inline constexpr size_t PAGE = 4096;

// A block of `size` bytes aligned to `alignment` (a power of two; at least
// the page), zeroed when asked; nullptr when no memory is left.
void* allocate(size_t size, size_t alignment, bool zero) noexcept;
// Gives a block back, to the cache or to the system.
void release(void* block) noexcept;
// The block resized to `size` bytes, moved when it must be; nullptr when it
// cannot be (the block is then untouched).
void* resize(void* block, size_t size) noexcept;
// The bytes the block was last allocated or resized for.
size_t requested_size(const void* block) noexcept;
// The bytes the block can hold.
size_t usable_size(const void* block) noexcept;

// What the cache holds now, for tests.
size_t cached_bytes() noexcept;

}  // namespace corvelant::memory::sampled_blocks
