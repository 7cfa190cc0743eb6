// The C library allocation functions this library takes the place of in
// every thread of the process.
//
// The fast paths are a thread-local load, a compare, a subtract and a store
// (malloc and friends) or a test of the low address bits (free); they take
// no lock and call nothing of the profiler. Only a sampled request, a
// reallocation that may change a sample, an anonymous mapping, an unmapping
// or a page-aligned free goes on to the out-of-line paths, which run inside
// the no-tracking guard and never let a failure reach the caller.
//
// Sampled blocks come from sampled_blocks; every other block is the C
// library's. A page-aligned free is a sampled block's only when its address
// is among the live sampled ones, whichever thread frees it.
#include <sys/mman.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include <malloc.h>

#include "src/memory/allocation/libc_entry_points.h"
#include "src/memory/allocation/sampled_addresses.h"
#include "src/memory/allocation/sampled_allocation.h"
#include "src/memory/allocation/sampled_blocks.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"

namespace {

using namespace corvelant::memory;

constexpr size_t PAGE = sampled_blocks::PAGE;

bool is_page_aligned(const void* pointer) { return (reinterpret_cast<uintptr_t>(pointer) & (PAGE - 1)) == 0; }

// A live sampled block of this process.
bool is_sampled(void* pointer) {
  return pointer != nullptr && is_page_aligned(pointer) && !sampled_addresses::busy_on_this_thread() &&
         sampled_addresses::contains(reinterpret_cast<uintptr_t>(pointer));
}

[[gnu::cold, gnu::noinline]] void release_sampled(void* block) noexcept {
  NoTracking guard;
  report_removal(block);
  sampled_blocks::release(block);
}

// A page-aligned free: a sampled block goes back to where sampled blocks
// live, anything else to the C library.
[[gnu::cold, gnu::noinline]] void free_page_aligned(void* pointer) noexcept {
  if (sampled_addresses::busy_on_this_thread()) {
    __libc_free(pointer);
    return;
  }
  bool sampled;
  {
    NoTracking guard;
    sampled = sampled_addresses::erase(reinterpret_cast<uintptr_t>(pointer));
  }
  if (sampled) {
    release_sampled(pointer);
  } else {
    __libc_free(pointer);
  }
}

// Moves `size` bytes of the C library's block `old` into a new sampled block
// of `size` bytes.
[[gnu::cold, gnu::noinline]] void* move_into_sample(void* old, size_t size, uint64_t weight) noexcept {
  void* block = allocate_sampled(PAGE, size, weight, false);
  if (!block) return nullptr;  // `old` stays valid, as realloc promises
  std::memcpy(block, old, std::min(size, malloc_usable_size(old)));
  __libc_free(old);
  return block;
}

// realloc of a sampled block: the block is released and its successor is
// decided afresh, as a request of `size` bytes that keeps the sample point
// when it grows, and keeps it with the right chance when it shrinks.
[[gnu::cold, gnu::noinline]] void* reallocate_sampled(void* block, size_t size) noexcept {
  NoTracking guard;
  const size_t old_size = sampled_blocks::requested_size(block);
  const bool stays_sampled = size >= old_size || sample_survives_shrinking(old_size, size);
  if (!stays_sampled) {
    void* moved = __libc_malloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, size);
    sampled_addresses::erase(reinterpret_cast<uintptr_t>(block));
    release_sampled(block);
    return moved;
  }
  void* resized = sampled_blocks::resize(block, size);
  if (!resized) return nullptr;
  report_removal(block);
  if (resized != block) {
    sampled_addresses::erase(reinterpret_cast<uintptr_t>(block));
    sampled_addresses::insert(reinterpret_cast<uintptr_t>(resized));
  }
  report_allocation(resized, sample_weight(size));
  return resized;
}

[[gnu::cold, gnu::noinline]] void report_mmap(void* address, size_t length) noexcept {
  NoTracking guard;
  try {
    update_state().add_mmap(reinterpret_cast<uintptr_t>(address), length);
  } catch (...) {
  }
}

[[gnu::cold, gnu::noinline]] void report_munmap(void* address, size_t length) noexcept {
  NoTracking guard;
  try {
    update_state().remove_mmap(reinterpret_cast<uintptr_t>(address), length);
  } catch (...) {
  }
}

[[gnu::cold, gnu::noinline]] void report_mremap(void* old_address, size_t old_length, void* address,
                                                size_t length) noexcept {
  NoTracking guard;
  try {
    update_state().remap_mmap(reinterpret_cast<uintptr_t>(old_address), old_length,
                              reinterpret_cast<uintptr_t>(address), length);
  } catch (...) {
  }
}

void* aligned_allocation(size_t alignment, size_t size) noexcept {
  uint64_t weight = should_sample_allocation(size);
  if (weight == 0) [[likely]] return __libc_memalign(alignment, size);
  return allocate_sampled(alignment, size, weight, false);
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void* malloc(size_t size) noexcept {
  uint64_t weight = should_sample_allocation(size);
  if (weight == 0) [[likely]] return __libc_malloc(size);
  return allocate_sampled(PAGE, size, weight, false);
}

[[gnu::visibility("default")]] void* calloc(size_t count, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  uint64_t weight = should_sample_allocation(total);
  if (weight == 0) [[likely]] return __libc_calloc(count, size);
  return allocate_sampled(PAGE, total, weight, true);
}

[[gnu::visibility("default")]] int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = aligned_allocation(alignment, size);
  if (!block && size != 0) return ENOMEM;
  *out = block;
  return 0;
}

[[gnu::visibility("default")]] void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return aligned_allocation(alignment, size);
}

[[gnu::visibility("default")]] void* memalign(size_t alignment, size_t size) noexcept {
  return aligned_allocation(alignment, size);
}

[[gnu::visibility("default")]] void* valloc(size_t size) noexcept { return aligned_allocation(PAGE, size); }

[[gnu::visibility("default")]] void free(void* pointer) noexcept {
  if (is_page_aligned(pointer)) [[unlikely]] {
    if (pointer != nullptr) free_page_aligned(pointer);
    return;
  }
  __libc_free(pointer);
}

[[gnu::visibility("default")]] void* realloc(void* pointer, size_t size) noexcept {
  if (pointer == nullptr) return malloc(size);
  if (size == 0) {
    free(pointer);
    return nullptr;
  }
  if (is_page_aligned(pointer) && is_sampled(pointer)) [[unlikely]] return reallocate_sampled(pointer, size);
  if (!should_track()) return __libc_realloc(pointer, size);
  // A block of the C library: its growth counts towards sampling, and a
  // request of the threshold or more is recorded exactly.
  const size_t old_size = malloc_usable_size(pointer);
  if (size >= SAMPLING_THRESHOLD) [[unlikely]] return move_into_sample(pointer, size, size);
  if (size > old_size && should_sample_allocation(size - old_size) != 0) [[unlikely]] {
    return move_into_sample(pointer, size, sample_weight(size));
  }
  return __libc_realloc(pointer, size);
}

[[gnu::visibility("default")]] void* reallocarray(void* pointer, size_t count, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, total);
}

[[gnu::visibility("default")]] void* corvelant_mmap_impl(void* address, size_t length, int protection, int flags,
                                                         int fd, off_t offset) noexcept {
  void* result = __mmap(address, length, protection, flags, fd, offset);
  if (should_track() && result != MAP_FAILED && (flags & MAP_ANONYMOUS)) report_mmap(result, length);
  return result;
}

[[gnu::visibility("default"), gnu::alias("corvelant_mmap_impl")]] void* mmap(void*, size_t, int, int, int,
                                                                            off_t) noexcept;
[[gnu::visibility("default"), gnu::alias("corvelant_mmap_impl")]] void* mmap64(void*, size_t, int, int, int,
                                                                              off_t) noexcept;

[[gnu::visibility("default")]] int munmap(void* address, size_t length) noexcept {
  // Reported before the unmapping, whatever its outcome: the tracker ignores
  // ranges it does not hold.
  if (should_track()) report_munmap(address, length);
  return __munmap(address, length);
}

[[gnu::visibility("default")]] void* mremap(void* old_address, size_t old_length, size_t length, int flags,
                                            ...) noexcept {
  void* new_address = nullptr;
  if (flags & MREMAP_FIXED) {
    va_list rest;
    va_start(rest, flags);
    new_address = va_arg(rest, void*);
    va_end(rest);
  }
  long result = ::syscall(SYS_mremap, old_address, old_length, length, flags, new_address);
  if (result == -1) return MAP_FAILED;
  auto* address = reinterpret_cast<void*>(result);
  if (should_track()) report_mremap(old_address, old_length, address, length);
  return address;
}

}  // extern "C"
