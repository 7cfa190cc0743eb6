// The C library allocation functions this library takes the place of in
// every thread of the process.
//
// The fast paths are a thread-local load, a compare, an add and a store
// (malloc and friends) or a test of the low address bits (free); they take
// no lock and call nothing of the profiler. Only a sampled request, an
// anonymous mapping, an unmapping or a page-aligned free of a tracked thread
// goes on to the out-of-line reporting paths, which run inside the
// no-tracking guard and never let a failure reach the caller. A page-aligned
// free is reported only when it releases a sampled block.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "src/memory/allocation/libc_entry_points.h"
#include "src/memory/allocation/sampled_addresses.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"

namespace {

using namespace corvelant::memory;

// A sampled block is always page-aligned, so free() can rule out every
// other block by its address alone.
size_t sampled_alignment(size_t requested) {
  return requested > SAMPLED_BLOCK_ALIGNMENT ? requested : SAMPLED_BLOCK_ALIGNMENT;
}

[[gnu::cold, gnu::noinline]] void* sampled_allocation(size_t alignment, size_t size, uint64_t weight,
                                                      bool zero) noexcept {
  NoTracking guard;
  void* block = __libc_memalign(alignment, size);
  // A block the C library failed to provide is not reported.
  if (!block) return nullptr;
  if (zero && !is_mmapped_chunk(block)) std::memset(block, 0, size);
  sampled_addresses::insert(reinterpret_cast<uintptr_t>(block));
  try {
    update_state().add_allocation(reinterpret_cast<uintptr_t>(block), weight);
  } catch (...) {
  }
  return block;
}

[[gnu::cold, gnu::noinline]] void report_free(void* pointer) noexcept {
  if (!sampled_addresses::erase(reinterpret_cast<uintptr_t>(pointer))) return;
  NoTracking guard;
  try {
    update_state().remove_allocation(reinterpret_cast<uintptr_t>(pointer));
  } catch (...) {
  }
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

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void* malloc(size_t size) noexcept {
  uint64_t weight = should_sample_allocation(size);
  if (weight == 0) [[likely]] return __libc_malloc(size);
  return sampled_allocation(SAMPLED_BLOCK_ALIGNMENT, size, weight, false);
}

[[gnu::visibility("default")]] void* calloc(size_t count, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
  uint64_t weight = should_sample_allocation(total);
  if (weight == 0) [[likely]] return __libc_calloc(count, size);
  return sampled_allocation(SAMPLED_BLOCK_ALIGNMENT, total, weight, true);
}

[[gnu::visibility("default")]] int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  uint64_t weight = should_sample_allocation(size);
  void* block = weight == 0 ? __libc_memalign(alignment, size)
                            : sampled_allocation(sampled_alignment(alignment), size, weight, false);
  *out = block;
  return block != nullptr || size == 0 ? 0 : ENOMEM;
}

[[gnu::visibility("default")]] void* aligned_alloc(size_t alignment, size_t size) noexcept {
  uint64_t weight = should_sample_allocation(size);
  if (weight == 0) [[likely]] return __libc_memalign(alignment, size);
  return sampled_allocation(sampled_alignment(alignment), size, weight, false);
}

[[gnu::visibility("default")]] void free(void* pointer) noexcept {
  if ((reinterpret_cast<uintptr_t>(pointer) & (SAMPLED_BLOCK_ALIGNMENT - 1)) == 0 && pointer != nullptr &&
      should_track()) [[unlikely]] {
    report_free(pointer);
  }
  if (pointer != nullptr) __libc_free(pointer);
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

}  // extern "C"
