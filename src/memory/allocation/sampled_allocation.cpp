/*
 * Creates, records and releases sampled blocks, keeping the live address set, the held-byte count
 * and the tracker's state in step. Allocation picks the block's home by size, counts its bytes,
 * then enters its address and reports it. Release reverses the count and the report but leaves the
 * address set alone, so the caller must have erased the address already.
 */
#include "src/memory/allocation/sampled_allocation.h"

#include <algorithm>

#include "src/memory/allocation/libc_entry_points.h"
#include "src/memory/allocation/sampled_blocks.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/held_bytes.h"
#include "src/memory/thread_state/thread_state.h"

namespace corvelant::memory {
namespace {

// Zeroing happens only on the calloc path, for alignments up to 16.
void* libc_allocation(size_t alignment, size_t size, bool zero) {
  if (alignment > 16) return __libc_memalign(alignment, size);
  return zero ? __libc_calloc(1, size) : __libc_malloc(size);
}

}  // namespace

void report_allocation(void* block, uint64_t weight) noexcept {
  // An exception leaving a noexcept function would end the process, so a failed report is dropped.
  try {
    update_state().add_allocation(reinterpret_cast<uintptr_t>(block), weight);
  } catch (...) {
  }
}

void report_removal(void* block) noexcept {
  try {
    update_state().remove_allocation(reinterpret_cast<uintptr_t>(block));
  } catch (...) {
  }
}

// The address stays in the live set, so a later free still takes the sampled path.
void withdraw_report(void* block) noexcept {
  NoTracking guard;
  report_removal(block);
}

void record_sampled(void* block, SampledKind kind, uint64_t weight) noexcept {
  NoTracking guard;
  sampled_addresses::insert(reinterpret_cast<uintptr_t>(block), kind);
  report_allocation(block, weight);
}

int64_t sampled_held_bytes(const void* block, SampledKind kind) noexcept {
  // Read from the words before the block, so it must still be mapped; a 100-byte request counts
  // 100, though its mapping takes two pages.
  return kind == SampledKind::OwnMapping ? static_cast<int64_t>(sampled_blocks::requested_size(block))
                                         : libc_chunk_bytes(block);
}

void* allocate_sampled(size_t alignment, size_t size, uint64_t weight, bool zero) noexcept {
  NoTracking guard;
  const SampledKind kind = size >= SAMPLING_THRESHOLD ? SampledKind::Libc : SampledKind::OwnMapping;
  // Raising a small block's alignment to PAGE lets free() recognise it by its low address bits.
  void* block = kind == SampledKind::Libc
                    ? libc_allocation(alignment, size, zero)
                    : sampled_blocks::allocate(size, std::max(alignment, sampled_blocks::PAGE), zero);
  // A block that could not be had is not reported.
  if (!block) return nullptr;
  count_held(sampled_held_bytes(block, kind));
  record_sampled(block, kind, weight);
  return block;
}

void release_sampled(void* block, SampledKind kind) noexcept {
  NoTracking guard;
  // Counted gone before the removal is reported, which carries the count;
  // freed only after, so no other thread can be handed the address first.
  count_held(-sampled_held_bytes(block, kind));
  report_removal(block);
  if (kind == SampledKind::OwnMapping) {
    sampled_blocks::release(block);
  } else {
    __libc_free(block);
  }
}

}  // namespace corvelant::memory
