/*
 * Probes glibc's allocator through its own entry points, with one small and one large block, and
 * stops at the first assertion that fails. Which malloc comes next in the search order is worked
 * out first, but is only returned once both probes have passed.
 */
#include "src/memory/allocation/allocator_check.h"

#include <dlfcn.h>

#include <cstdint>

#include "src/diagnostics/failure.h"
#include "src/memory/allocation/libc_entry_points.h"
#include "src/memory/thread_state/thread_state.h"

namespace corvelant::memory {
namespace {

// Reads one byte per stride, and the last byte separately because the stride may step over it: for
// 10,000,000 bytes at 65,536 the loop ends at offset 9,961,472, and the final test reads
// 9,999,999.
bool is_zeroed(const unsigned char* block, size_t size, size_t stride) {
  for (size_t i = 0; i < size; i += stride) {
    if (block[i] != 0) return false;
  }
  return size == 0 || block[size - 1] == 0;
}

// The large block is read every 64 KiB: reading it all would fault in every
// page, which cost 10 MB of resident memory and tens of milliseconds at
// every start.
constexpr size_t SPARSE_STRIDE = 64 << 10;

}  // namespace

std::optional<std::string> allocator_environment_check() {
  NoTracking guard;
  void* next_malloc = dlsym(RTLD_NEXT, "malloc");
  void* libc_malloc = dlsym(RTLD_NEXT, "__libc_malloc");
  CORVELANT_ASSERT(libc_malloc != nullptr, "You do not appear to be using glibc's malloc().");
  std::optional<std::string> other;
  Dl_info where{};
  if (next_malloc != nullptr && next_malloc != libc_malloc) {
    other = dladdr(next_malloc, &where) && where.dli_fname ? where.dli_fname : "another library";
  }

  // A null result skips the small probe, whereas the large one must succeed.
  if (auto* small = static_cast<unsigned char*>(__libc_calloc(32, 1))) {
    CORVELANT_ASSERT(is_zeroed(small, 32, 1), "assertion failed: small_allocation.is_zeroed(32)");
    CORVELANT_ASSERT(libc_usable_size(small) >= 32, "assertion failed: small_allocation.validate(32, false)");
    small[0] = small[31] = 0;
    CORVELANT_ASSERT(!is_mmapped_chunk(small), "assertion failed: !small_allocation.is_mmaped()");
    __libc_free(small);
  }

  auto* large = static_cast<unsigned char*>(__libc_calloc(32, 10'000'000));
  CORVELANT_ASSERT(large != nullptr, "assertion failed: large_allocation.is_mmaped()");
  bool zeroed = is_zeroed(large, 10'000'000, SPARSE_STRIDE);
  // Freed ahead of the assertion, so that a failure does not leave the block allocated.
  if (!zeroed) __libc_free(large);
  CORVELANT_ASSERT(zeroed, "assertion failed: large_allocation.is_zeroed(10_000_000)");
  bool usable = libc_usable_size(large) >= 10'000'000;
  large[0] = large[9'999'999] = 0;
  // The flag sits in the chunk itself, so it has to be read before the free.
  bool mapped = is_mmapped_chunk(large);
  __libc_free(large);
  CORVELANT_ASSERT(usable, "assertion failed: large_allocation.validate(10_000_000, false)");
  CORVELANT_ASSERT(mapped, "assertion failed: large_allocation.is_mmaped()");
  return other;
}

}  // namespace corvelant::memory
