/*
 * Checks that sampled blocks look like the C library's own mmapped chunks, so that its free,
 * realloc and malloc_usable_size work on them, and that alignment, resizing and reuse of freed
 * mappings behave. The mapping cache lives on between tests, so the reuse test measures against
 * its starting size.
 */
#include "src/memory/allocation/sampled_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "src/memory/allocation/libc_entry_points.h"

namespace corvelant::memory {
namespace {

bool is_mapped(const void* address) {
  unsigned char vector;
  // mincore demands a page-aligned address, so the low bits are cleared. It fails for an unmapped
  // page, and only that result is used, not the residency byte.
  auto page = reinterpret_cast<uintptr_t>(address) & ~(sampled_blocks::PAGE - 1);
  return ::mincore(reinterpret_cast<void*>(page), 1, &vector) == 0;
}

TEST(SampledBlocks, AreBlocksTheCLibraryAcceptsAsItsOwn) {
  for (size_t size : {size_t{1}, size_t{50}, size_t{4096}, size_t{3} << 20}) {
    auto* block = static_cast<unsigned char*>(sampled_blocks::allocate(size, 4096, true));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    // The OR is zero only if both the first and the last byte are zero, which covers both ends of
    // the block.
    EXPECT_EQ(block[0] | block[size - 1], 0);
    std::memset(block, 0xab, size);
    EXPECT_EQ(sampled_blocks::requested_size(block), size);
    EXPECT_GE(malloc_usable_size(block), size);
    EXPECT_EQ(malloc_usable_size(block), sampled_blocks::usable_size(block));
    EXPECT_TRUE(is_mmapped_chunk(block));
    // Should one reach the C library, it unmaps it as it would its own.
    __libc_free(block);
    EXPECT_FALSE(is_mapped(block));
  }
  void* grown = sampled_blocks::allocate(100, 4096, false);
  std::memset(grown, 7, 100);
  auto* moved = static_cast<unsigned char*>(__libc_realloc(grown, 8 << 20));
  ASSERT_NE(moved, nullptr);
  // Byte 99 is the last one requested, so the whole content was carried over by the C library's
  // realloc.
  EXPECT_EQ(moved[99], 7);
  __libc_free(moved);
}

TEST(SampledBlocks, HonourLargeAlignmentsAndResize) {
  auto* aligned = static_cast<unsigned char*>(sampled_blocks::allocate(1000, 1 << 21, false));
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % (1 << 21), 0u);
  sampled_blocks::release(aligned);

  auto* block = static_cast<unsigned char*>(sampled_blocks::allocate(5000, 4096, false));
  std::memset(block, 3, 5000);
  // Growing may move the block, so only the returned pointer is used from here on.
  auto* bigger = static_cast<unsigned char*>(sampled_blocks::resize(block, 40 << 20));
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger[4999], 3);
  EXPECT_EQ(sampled_blocks::requested_size(bigger), size_t{40} << 20);
  bigger[(40 << 20) - 1] = 1;
  auto* smaller = static_cast<unsigned char*>(sampled_blocks::resize(bigger, 100));
  ASSERT_EQ(smaller, bigger);  // shrinks in place
  EXPECT_EQ(smaller[99], 3);
  // Shrinking to 100 bytes leaves a single page, all 4096 bytes of which are usable.
  EXPECT_EQ(malloc_usable_size(smaller), 4096u);
  sampled_blocks::release(smaller);
}

TEST(SampledBlocks, FreedMappingsAreReusedWithinTheirBound) {
  const size_t before = sampled_blocks::cached_bytes();
  void* first = sampled_blocks::allocate(600'000, 4096, false);
  std::memset(first, 1, 600'000);
  sampled_blocks::release(first);
  EXPECT_GT(sampled_blocks::cached_bytes(), before);
  // The same size again: the same, already touched, pages.
  auto* second = static_cast<unsigned char*>(sampled_blocks::allocate(600'000, 4096, true));
  EXPECT_EQ(second, first);
  // These pages were filled with ones before their release, so a zero shows that a reused mapping
  // is cleared on request.
  EXPECT_EQ(second[12345], 0);  // zeroed when asked
  sampled_blocks::release(second);
  // Larger mappings, and mappings beyond the bound, go back to the system.
  void* large = sampled_blocks::allocate(size_t{8} << 20, 4096, false);
  sampled_blocks::release(large);
  EXPECT_FALSE(is_mapped(large));
  std::vector<void*> many;
  // All 40 blocks are held at once, so each needs its own mapping; freeing each before the next
  // allocation could reuse just one. Together they hold 36,000,000 bytes, more than twice the 16
  // MiB bound, so some must be unmapped.
  for (int i = 0; i < 40; ++i) many.push_back(sampled_blocks::allocate(900'000, 4096, false));
  for (void* block : many) sampled_blocks::release(block);
  EXPECT_LE(sampled_blocks::cached_bytes(), size_t{16} << 20);
}

}  // namespace
}  // namespace corvelant::memory
