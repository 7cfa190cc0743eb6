#include "src/memory/mappings/touched_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace corvelant::memory {

std::optional<uint64_t> touched_bytes(uintptr_t start, uintptr_t end) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // One byte per page, 256 MiB of pages at a time; only the state thread
  // asks.
  static std::array<unsigned char, 65536> pages;
  start &= ~(page - 1);
  uint64_t touched = 0;
  while (start < end) {
    const uintptr_t count = std::min<uintptr_t>((end - start + page - 1) / page, pages.size());
    if (::mincore(reinterpret_cast<void*>(start), count * page, pages.data()) != 0) return std::nullopt;
    for (uintptr_t i = 0; i < count; ++i) touched += (pages[i] & 1) * page;
    start += count * page;
  }
  return touched;
}

}  // namespace corvelant::memory
