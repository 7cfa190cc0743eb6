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
#include <optional>

#include "src/memory/allocation/libc_entry_points.h"
#include "src/memory/allocation/reserving_libraries.h"
#include "src/memory/allocation/sampled_addresses.h"
#include "src/memory/allocation/sampled_allocation.h"
#include "src/memory/allocation/sampled_blocks.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/held_bytes.h"
#include "src/memory/thread_state/thread_state.h"

namespace {

using namespace corvelant::memory;

constexpr size_t PAGE = sampled_blocks::PAGE;

bool is_page_aligned(const void* pointer) { return (reinterpret_cast<uintptr_t>(pointer) & (PAGE - 1)) == 0; }

// May `pointer` be a sampled block? A test of its address or of the chunk
// word before it, which the C library reads on free anyway: every block
// whose chunk is at least the sampling threshold was requested at that size
// or more, so was sampled unless its thread was not tracked.
bool may_be_sampled(const void* pointer) {
  return is_page_aligned(pointer) || chunk_word(pointer) >= SAMPLING_THRESHOLD;
}

// A block the C library handed to a tracked thread counts as held until it
// is freed by one (the chunk's size both ways, so the two always match).
void* counted(void* block) noexcept {
  if (block != nullptr && should_track()) count_held(libc_chunk_bytes(block));
  return block;
}

// The same, for a thread known to be tracked.
void* counted_tracked(void* block) noexcept {
  if (block != nullptr) [[likely]] count_held(libc_chunk_bytes(block));
  return block;
}

void free_counted(void* block) noexcept {
  if (should_track()) count_held(-libc_chunk_bytes(block));
  __libc_free(block);
}

// realloc() of a block of the C library, its held bytes moved with it.
void* realloc_counted(void* pointer, size_t size) noexcept {
  const int64_t old_held = libc_chunk_bytes(pointer);
  void* moved = __libc_realloc(pointer, size);
  if (moved) count_held(libc_chunk_bytes(moved) - old_held);
  return moved;
}

// A live sampled block of this process: where it lives.
std::optional<SampledKind> sampled_kind(void* pointer) {
  if (!may_be_sampled(pointer) || sampled_addresses::busy_on_this_thread()) return std::nullopt;
  return sampled_addresses::find(reinterpret_cast<uintptr_t>(pointer));
}

// A free that may release a sampled block.
[[gnu::cold, gnu::noinline]] void free_maybe_sampled(void* pointer) noexcept {
  // What the address set frees is its own memory.
  if (sampled_addresses::busy_on_this_thread()) {
    __libc_free(pointer);
    return;
  }
  if (auto kind = sampled_addresses::erase(reinterpret_cast<uintptr_t>(pointer))) {
    release_sampled(pointer, *kind);
  } else {
    free_counted(pointer);
  }
}

// A sampled block reallocated: released, and its successor decided afresh,
// as a request of `size` bytes that keeps the sample point when it grows and
// keeps it with the right chance when it shrinks. A successor of the
// threshold or more is the C library's, a smaller one lives in a mapping of
// its own.
[[gnu::cold, gnu::noinline]] void* reallocate_sampled(void* block, size_t size, SampledKind kind) noexcept {
  NoTracking guard;
  const size_t old_size =
      kind == SampledKind::OwnMapping ? sampled_blocks::requested_size(block) : libc_usable_size(block);
  const int64_t old_held = sampled_held_bytes(block, kind);
  const bool stays_sampled = size >= old_size || sample_survives_shrinking(old_size, size);
  const SampledKind next = size >= SAMPLING_THRESHOLD ? SampledKind::Libc : SampledKind::OwnMapping;
  void* moved;
  if (!stays_sampled) {
    moved = kind == SampledKind::Libc ? __libc_realloc(block, size) : __libc_malloc(size);
  } else if (next == kind) {
    moved = kind == SampledKind::Libc ? __libc_realloc(block, size) : sampled_blocks::resize(block, size);
  } else {
    moved = next == SampledKind::Libc ? __libc_malloc(size) : sampled_blocks::allocate(size, PAGE, false);
  }
  if (!moved) return nullptr;  // the block stays as it was
  count_held((stays_sampled ? sampled_held_bytes(moved, next) : libc_chunk_bytes(moved)) - old_held);
  const bool copied = !(stays_sampled ? next == kind : kind == SampledKind::Libc);
  if (copied) std::memcpy(moved, block, std::min(size, old_size));
  sampled_addresses::erase(reinterpret_cast<uintptr_t>(block));
  report_removal(block);
  if (copied) {
    if (kind == SampledKind::OwnMapping) {
      sampled_blocks::release(block);
    } else {
      __libc_free(block);
    }
  }
  if (stays_sampled) record_sampled(moved, next, sample_weight(size));
  return moved;
}

// A block of the C library reallocated by a tracked thread: its growth
// counts towards sampling, and a request of the threshold or more is
// recorded exactly.
[[gnu::cold, gnu::noinline]] void* reallocate_into_sample(void* pointer, size_t size, uint64_t weight) noexcept {
  if (size >= SAMPLING_THRESHOLD) {
    void* moved = realloc_counted(pointer, size);
    if (moved) record_sampled(moved, SampledKind::Libc, weight);
    return moved;
  }
  void* moved = allocate_sampled(alignof(std::max_align_t), size, weight, false);
  if (!moved) return nullptr;  // `pointer` stays valid, as realloc promises
  std::memcpy(moved, pointer, std::min(size, libc_usable_size(pointer)));
  free_counted(pointer);
  return moved;
}

[[gnu::cold, gnu::noinline]] void report_mmap(void* address, size_t length, const void* caller) noexcept {
  NoTracking guard;
  try {
    if (is_in_reserving_library(caller)) {
      update_state().add_reserved_mmap(reinterpret_cast<uintptr_t>(address), length);
      return;
    }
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
  if (take_unsampled_request(size)) [[likely]] return counted_tracked(__libc_memalign(alignment, size));
  uint64_t weight = should_sample_allocation(size);
  if (weight == 0) return counted(__libc_memalign(alignment, size));
  return allocate_sampled(alignment, size, weight, false);
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void* malloc(size_t size) noexcept {
  if (take_unsampled_request(size)) [[likely]] return counted_tracked(__libc_malloc(size));
  uint64_t weight = should_sample_allocation(size);
  if (weight == 0) return counted(__libc_malloc(size));
  return allocate_sampled(alignof(std::max_align_t), size, weight, false);
}

[[gnu::visibility("default")]] void* calloc(size_t count, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (take_unsampled_request(total)) [[likely]] return counted_tracked(__libc_calloc(count, size));
  uint64_t weight = should_sample_allocation(total);
  if (weight == 0) return counted(__libc_calloc(count, size));
  return allocate_sampled(alignof(std::max_align_t), total, weight, true);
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

[[gnu::visibility("default")]] void* pvalloc(size_t size) noexcept {
  size_t rounded;
  if (__builtin_add_overflow(size, PAGE - 1, &rounded)) {
    errno = ENOMEM;
    return nullptr;
  }
  return aligned_allocation(PAGE, std::max(rounded & ~(PAGE - 1), PAGE));
}

// Every block this library hands out is laid out as a glibc chunk (sampled
// ones too), so the answer is read from it, whichever allocator a later
// preload would have answered with.
[[gnu::visibility("default")]] size_t malloc_usable_size(void* pointer) noexcept {
  return pointer == nullptr ? 0 : libc_usable_size(pointer);
}

[[gnu::visibility("default")]] void free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  if (may_be_sampled(pointer)) [[unlikely]] {
    free_maybe_sampled(pointer);
    return;
  }
  free_counted(pointer);
}

[[gnu::visibility("default")]] void* realloc(void* pointer, size_t size) noexcept {
  if (pointer == nullptr) return malloc(size);
  if (size == 0) {
    free(pointer);
    return nullptr;
  }
  if (may_be_sampled(pointer)) [[unlikely]] {
    if (auto kind = sampled_kind(pointer)) return reallocate_sampled(pointer, size, *kind);
  }
  if (!should_track()) return __libc_realloc(pointer, size);
  if (size >= SAMPLING_THRESHOLD) [[unlikely]] return reallocate_into_sample(pointer, size, size);
  const size_t old_size = libc_usable_size(pointer);
  if (size > old_size && should_sample_allocation(size - old_size) != 0) [[unlikely]] {
    return reallocate_into_sample(pointer, size, sample_weight(size));
  }
  return realloc_counted(pointer, size);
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
  if (should_track() && result != MAP_FAILED && (flags & MAP_ANONYMOUS)) {
    report_mmap(result, length, __builtin_return_address(0));
  }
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
