#include "src/memory/allocation/allocator_check.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "src/diagnostics/failure.h"
#include "src/memory/allocation/libc_entry_points.h"
#include "src/memory/thread_state/thread_state.h"

namespace corvelant::memory {
namespace {

bool is_zeroed(const unsigned char* block, size_t size, size_t stride) {
  for (size_t i = 0; i < size; i += stride) {
    if (block[i] != 0) return false;
  }
  return true;
}

// Maps the fresh pages of a block in one call rather than one read fault per
// page, which costs tens of milliseconds of start-up on virtual machines.
// Kernels before 5.14 refuse the advice; the scan then faults them in itself.
void prefault_for_reading(const unsigned char* block, size_t size) {
  constexpr uintptr_t PAGE = 4096;
  uintptr_t first = (reinterpret_cast<uintptr_t>(block) + PAGE - 1) & ~(PAGE - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(PAGE - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ);
}

}  // namespace

void allocator_environment_check() {
  NoTracking guard;
  void* next_malloc = dlsym(RTLD_NEXT, "malloc");
  void* libc_malloc = dlsym(RTLD_NEXT, "__libc_malloc");
  CORVELANT_ASSERT(next_malloc != nullptr, "assertion failed: malloc is not null");
  CORVELANT_ASSERT(next_malloc == libc_malloc, "You do not appear to be using glibc's malloc().");

  if (auto* small = static_cast<unsigned char*>(__libc_calloc(32, 1))) {
    CORVELANT_ASSERT(is_zeroed(small, 32, 1), "assertion failed: small_allocation.is_zeroed(32)");
    CORVELANT_ASSERT(malloc_usable_size(small) >= 32, "assertion failed: small_allocation.validate(32, false)");
    small[0] = small[31] = 0;
    CORVELANT_ASSERT(!is_mmapped_chunk(small), "assertion failed: !small_allocation.is_mmaped()");
    __libc_free(small);
  }

  auto* large = static_cast<unsigned char*>(__libc_calloc(32, 10'000'000));
  CORVELANT_ASSERT(large != nullptr, "assertion failed: large_allocation.is_mmaped()");
  prefault_for_reading(large, 10'000'000);
  bool zeroed = is_zeroed(large, 10'000'000, 64);
  if (!zeroed) __libc_free(large);
  CORVELANT_ASSERT(zeroed, "assertion failed: large_allocation.is_zeroed(10_000_000)");
  bool usable = malloc_usable_size(large) >= 10'000'000;
  large[0] = large[9'999'999] = 0;
  bool mapped = is_mmapped_chunk(large);
  __libc_free(large);
  CORVELANT_ASSERT(usable, "assertion failed: large_allocation.validate(10_000_000, false)");
  CORVELANT_ASSERT(mapped, "assertion failed: large_allocation.is_mmaped()");
}

}  // namespace corvelant::memory
