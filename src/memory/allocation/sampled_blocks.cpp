#include "src/memory/allocation/sampled_blocks.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "src/memory/allocation/libc_entry_points.h"

namespace corvelant::memory::sampled_blocks {
namespace {

// The C library's chunk words sit in the 16 bytes before the block: the
// distance from the mapping's start to the chunk, then the chunk's size
// with bit 1 ("mapped by mmap") set.
constexpr size_t CHUNK_HEADER = 16;
constexpr size_t IS_MMAPPED = 2;

// Our own words at the start of the header page.
struct Header {
  uint64_t mapping_length;
  uint64_t requested;
};

// The cache: at most this many freed mappings, this much in all, none
// larger than the largest block that lives here (smaller than the sampling
// threshold) needs.
constexpr size_t CACHE_SLOTS = 32;
constexpr size_t CACHE_BYTES = size_t{16} << 20;
constexpr size_t CACHE_ENTRY_BYTES = (size_t{1} << 20) + 2 * PAGE;

struct Cache {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  std::array<uintptr_t, CACHE_SLOTS> base{};
  std::array<size_t, CACHE_SLOTS> length{};
  size_t total = 0;
};
Cache CACHE;

size_t round_to_pages(size_t bytes) { return (bytes + PAGE - 1) & ~(PAGE - 1); }

void* map_anonymous(size_t length) {
  void* base = __mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

Header* header_of(const void* block) {
  return reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(block) - PAGE);
}

// Writes both our words and the C library's for a block at `block`, in a
// mapping of `length` bytes that starts one page before it.
void *lay_out(uintptr_t base, size_t length, size_t requested) {
  auto* header = reinterpret_cast<Header*>(base);
  header->mapping_length = length;
  header->requested = requested;
  auto* chunk = reinterpret_cast<size_t*>(base + PAGE - CHUNK_HEADER);
  chunk[0] = PAGE - CHUNK_HEADER;
  chunk[1] = (length - (PAGE - CHUNK_HEADER)) | IS_MMAPPED;
  return reinterpret_cast<void*>(base + PAGE);
}

// A cached mapping of exactly `length` bytes, or of about that size made
// exact with mremap; 0 when none fits or the cache is busy.
uintptr_t take_from_cache(size_t length) {
  if (length > CACHE_ENTRY_BYTES || CACHE.busy.test_and_set(std::memory_order_acquire)) return 0;
  size_t best = CACHE_SLOTS;
  for (size_t i = 0; i < CACHE_SLOTS; ++i) {
    if (CACHE.base[i] == 0) continue;
    if (CACHE.length[i] == length) {
      best = i;
      break;
    }
    // A larger mapping shrinks in place; a smaller one would have to grow.
    if (CACHE.length[i] > length && CACHE.length[i] <= 2 * length &&
        (best == CACHE_SLOTS || CACHE.length[i] < CACHE.length[best])) {
      best = i;
    }
  }
  uintptr_t base = 0;
  size_t cached_length = 0;
  if (best != CACHE_SLOTS) {
    base = std::exchange(CACHE.base[best], 0);
    cached_length = CACHE.length[best];
    CACHE.total -= cached_length;
  }
  CACHE.busy.clear(std::memory_order_release);
  if (base != 0 && cached_length != length) __munmap(reinterpret_cast<void*>(base + length), cached_length - length);
  return base;
}

// Keeps a freed mapping; false when the cache has no room (or is busy).
bool put_in_cache(uintptr_t base, size_t length) {
  if (length > CACHE_ENTRY_BYTES || CACHE.busy.test_and_set(std::memory_order_acquire)) return false;
  bool kept = false;
  if (CACHE.total + length <= CACHE_BYTES) {
    for (size_t i = 0; i < CACHE_SLOTS; ++i) {
      if (CACHE.base[i] != 0) continue;
      CACHE.base[i] = base;
      CACHE.length[i] = length;
      CACHE.total += length;
      kept = true;
      break;
    }
  }
  CACHE.busy.clear(std::memory_order_release);
  return kept;
}

}  // namespace

void* allocate(size_t size, size_t alignment, bool zero) noexcept {
  if (size > SIZE_MAX / 2 || alignment > SIZE_MAX / 4) return nullptr;
  const size_t length = round_to_pages(PAGE + (size ? size : 1));
  if (alignment <= PAGE) {
    if (uintptr_t base = take_from_cache(length)) {
      void* block = lay_out(base, length, size);
      if (zero) std::memset(block, 0, size);
      return block;
    }
    void* base = map_anonymous(length);
    return base ? lay_out(reinterpret_cast<uintptr_t>(base), length, size) : nullptr;
  }
  // A larger alignment: map more, then cut the mapping down so that the
  // block's first byte is aligned and the header page sits right before it.
  const size_t padded = length + alignment;
  void* raw = map_anonymous(padded);
  if (!raw) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t block = (start + PAGE + alignment - 1) & ~(alignment - 1);
  const uintptr_t base = block - PAGE;
  if (base > start) __munmap(raw, base - start);
  if (start + padded > base + length) __munmap(reinterpret_cast<void*>(base + length), start + padded - (base + length));
  return lay_out(base, length, size);
}

void release(void* block) noexcept {
  const uintptr_t base = reinterpret_cast<uintptr_t>(block) - PAGE;
  const size_t length = header_of(block)->mapping_length;
  if (!put_in_cache(base, length)) __munmap(reinterpret_cast<void*>(base), length);
}

void* resize(void* block, size_t size) noexcept {
  if (size > SIZE_MAX / 2) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(block) - PAGE;
  const size_t old_length = header_of(block)->mapping_length;
  const size_t length = round_to_pages(PAGE + (size ? size : 1));
  if (length == old_length) {
    header_of(block)->requested = size;
    return block;
  }
  // realloc promises no more than the usual alignment, as in the C library.
  long moved = ::syscall(SYS_mremap, base, old_length, length, MREMAP_MAYMOVE, 0);
  if (moved == -1) return nullptr;
  return lay_out(static_cast<uintptr_t>(moved), length, size);
}

size_t requested_size(const void* block) noexcept { return header_of(block)->requested; }

size_t usable_size(const void* block) noexcept { return header_of(block)->mapping_length - PAGE; }

size_t cached_bytes() noexcept {
  while (CACHE.busy.test_and_set(std::memory_order_acquire)) {
  }
  size_t total = CACHE.total;
  CACHE.busy.clear(std::memory_order_release);
  return total;
}

}  // namespace corvelant::memory::sampled_blocks
