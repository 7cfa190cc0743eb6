#include "src/memory/allocation/sampled_allocation.h"

#include <algorithm>

#include "src/memory/allocation/sampled_addresses.h"
#include "src/memory/allocation/sampled_blocks.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"

namespace corvelant::memory {

void report_allocation(void* block, uint64_t weight) noexcept {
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

void* allocate_sampled(size_t alignment, size_t size, uint64_t weight, bool zero) noexcept {
  NoTracking guard;
  void* block = sampled_blocks::allocate(size, std::max(alignment, sampled_blocks::PAGE), zero);
  // A block that could not be had is not reported.
  if (!block) return nullptr;
  sampled_addresses::insert(reinterpret_cast<uintptr_t>(block));
  report_allocation(block, weight);
  return block;
}

}  // namespace corvelant::memory
