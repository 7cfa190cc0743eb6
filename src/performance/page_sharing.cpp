/*
 * Counts page-sharing changes in a word of shared memory, which forked processes reach through the
 * pointer they inherit.
 */
#include "src/performance/page_sharing.h"

#include <sys/mman.h>

#include <atomic>

namespace corvelant::performance {
namespace {

// Lock-free, so the same word is atomic across processes.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
std::atomic<uint64_t>* CHANGES = nullptr;

}  // namespace

void map_page_sharing_counter() {
  // A second mapping would part this process's count from that of children already forked.
  if (CHANGES) return;
  void* page = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  CHANGES = new (page) std::atomic<uint64_t>(0);
}

void note_page_sharing_changed() noexcept {
  // Relaxed order is enough, as the count guards no other data.
  if (CHANGES) CHANGES->fetch_add(1, std::memory_order_relaxed);
}

uint64_t page_sharing_changes() noexcept { return CHANGES ? CHANGES->load(std::memory_order_relaxed) : 0; }

}  // namespace corvelant::performance
