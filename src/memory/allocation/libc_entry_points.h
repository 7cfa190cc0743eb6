#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The GNU C library's own entry points, which the interposed functions
// forward to. The allocator self-test checks at start-up that the next
// allocator really is glibc's.
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void* __libc_realloc(void* pointer, size_t size) noexcept;
void __libc_free(void* pointer) noexcept;
void* __mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept;
int __munmap(void* address, size_t length) noexcept;
}

namespace corvelant::memory {

// The size word of the C library's chunk just before every block it hands
// out (flags in the low three bits).
inline size_t chunk_word(const void* block) { return static_cast<const size_t*>(block)[-1]; }

// The chunk's size, flags cleared: what a block of the C library takes.
inline int64_t libc_chunk_bytes(const void* block) { return static_cast<int64_t>(chunk_word(block) & ~size_t{7}); }

// Bit 1 of the size word: glibc served the block with a mapping of its own
// (fresh pages, already zero).
inline bool is_mmapped_chunk(const void* block) { return (chunk_word(block) & 2) != 0; }

// What glibc's malloc_usable_size says of a block in use, read here: the
// name may be bound to another allocator's preloaded after us (jemalloc's,
// tcmalloc's), which cannot read glibc's blocks. A mapped chunk has a
// two-word header; any other also lends its successor's first word.
inline size_t libc_usable_size(const void* block) {
  return static_cast<size_t>(libc_chunk_bytes(block)) - (is_mmapped_chunk(block) ? 16 : 8);
}

}  // namespace corvelant::memory
