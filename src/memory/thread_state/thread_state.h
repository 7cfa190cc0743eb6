#pragma once

#include <cstdint>

// The per-thread tracking word.
//
// One 64-bit word per thread says whether the profiler tracks the thread's
// memory, whether tracking is suspended by the no-tracking guard (and how
// deeply), and how many bytes the thread requested since its last sample:
//
//   bits  0-15  mode: 0 untracked, 1 tracking, 2 suspended by a guard
//   bits 16-31  guard nesting beyond the first (mode 2 only), saturating
//   bits 32-63  pending bytes, always below the sampling threshold
//
// The allocation functions read and update it on every call, so everything
// here is inline, lock-free and touches only static (initial-exec) TLS.
namespace corvelant::memory {

inline constexpr uint64_t SAMPLING_THRESHOLD = 1024 * 1024;

namespace thread_state_detail {

[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t THREAD_STATE = 0;

inline constexpr uint64_t MODE_MASK = 0xFFFF;
inline constexpr uint64_t NESTING_MASK = 0xFFFFull << 16;
inline constexpr uint64_t MODE_UNTRACKED = 0;
inline constexpr uint64_t MODE_TRACKING = 1;
inline constexpr uint64_t MODE_SUSPENDED = 2;
inline constexpr uint64_t NESTING_ONE = 1ull << 16;

}  // namespace thread_state_detail

inline uint64_t thread_state_word() { return thread_state_detail::THREAD_STATE; }

inline void increment_prevent_tracking_counter() noexcept {
  using namespace thread_state_detail;
  uint64_t word = THREAD_STATE;
  switch (word & MODE_MASK) {
    case MODE_TRACKING:
      THREAD_STATE = (word & ~(MODE_MASK | NESTING_MASK)) | MODE_SUSPENDED;
      break;
    case MODE_SUSPENDED:
      if ((word & NESTING_MASK) != NESTING_MASK) THREAD_STATE = word + NESTING_ONE;
      break;
    default:  // an untracked thread stays untracked
      break;
  }
}

inline void decrement_prevent_tracking_counter() noexcept {
  using namespace thread_state_detail;
  uint64_t word = THREAD_STATE;
  if ((word & MODE_MASK) != MODE_SUSPENDED) return;
  if ((word & NESTING_MASK) == 0) {
    THREAD_STATE = (word & ~MODE_MASK) | MODE_TRACKING;
  } else {
    THREAD_STATE = word - NESTING_ONE;
  }
}

// The no-tracking guard: while one is alive on a thread, nothing that thread
// allocates, frees or maps is counted or reported. Guards nest.
class [[nodiscard]] NoTracking {
 public:
  NoTracking() noexcept { increment_prevent_tracking_counter(); }
  ~NoTracking() { decrement_prevent_tracking_counter(); }
  NoTracking(const NoTracking&) = delete;
  NoTracking& operator=(const NoTracking&) = delete;
};

inline NoTracking prevent_tracking() noexcept { return {}; }

// Switches tracking on for a thread that was never switched on.
inline void enable_tracking_on_thread_start() noexcept {
  using namespace thread_state_detail;
  if ((THREAD_STATE & MODE_MASK) == MODE_UNTRACKED) THREAD_STATE = MODE_TRACKING;
}

// True while the calling thread holds the no-tracking guard: it is doing
// the profiler's own work.
inline bool is_tracking_suspended() noexcept {
  using namespace thread_state_detail;
  return (THREAD_STATE & MODE_MASK) == MODE_SUSPENDED;
}

inline bool should_track() noexcept {
  using namespace thread_state_detail;
  return (THREAD_STATE & MODE_MASK) == MODE_TRACKING;
}

// The sampling decision for a request of `size` bytes: 0 for no sample,
// otherwise the sample's weight (all bytes requested since the last sample,
// this request included). One TLS load, a compare, an add and a store.
inline uint64_t should_sample_allocation(uint64_t size) noexcept {
  using namespace thread_state_detail;
  uint64_t word = THREAD_STATE;
  // Mode 1 always has zero nesting, so the low half is exactly 1.
  if (static_cast<uint32_t>(word) != MODE_TRACKING) return 0;
  uint64_t total = (word >> 32) + size;
  if (total < SAMPLING_THRESHOLD) {
    THREAD_STATE = (word & 0xFFFFFFFFull) | (total << 32);
    return 0;
  }
  THREAD_STATE = word & 0xFFFFFFFFull;
  return total;
}

// After fork: the forking thread starts over untracked.
inline void reinitialize_THREAD_STATE() noexcept { thread_state_detail::THREAD_STATE = 0; }

}  // namespace corvelant::memory
