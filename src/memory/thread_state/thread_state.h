#pragma once

#include <cstdint>

// The per-thread tracking word.
//
// One 64-bit word per thread says whether the profiler tracks the thread's
// memory, whether tracking is suspended by the no-tracking guard (and how
// deeply), and how far the thread's next sample point is:
//
//   bits  0-15  mode: 0 untracked, 1 tracking, 2 suspended by a guard
//   bits 16-31  guard nesting beyond the first (mode 2 only), saturating
//   bits 32-63  countdown: bytes the thread may still request before its
//               next sample point, capped at the sampling threshold (the
//               rest of the distance waits in a second word); 0 before the
//               thread's first point is drawn
//
// Sample points fall on the bytes a thread requests as a Poisson process
// with a mean distance of SAMPLING_THRESHOLD bytes: each distance is drawn
// at random, so no repeating pattern of allocations can line up with the
// sampler. A small request that holds a point is sampled with the weight
// that makes the expected total of all weights the bytes requested; every
// request of SAMPLING_THRESHOLD bytes or more is recorded exactly instead,
// without using up the countdown.
//
// The allocation functions read and update the word on every call, so
// everything here is inline, lock-free and touches only static
// (initial-exec) TLS; the fast path is one load, one compare, one subtract
// and one store.
namespace corvelant::memory {

inline constexpr uint64_t SAMPLING_THRESHOLD = 1024 * 1024;

namespace thread_state_detail {

[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t THREAD_STATE = 0;
// The part of the distance to the next sample point beyond the capped
// countdown; and the thread's random generator (0: not seeded yet).
[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t SAMPLING_RESERVE = 0;
[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t SAMPLING_RANDOM = 0;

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

// The rare part of the decision, out of line: a request of the threshold or
// more, or one that reaches the countdown.
uint64_t sampling_decision_slow(uint64_t size) noexcept;

// The sampling decision for a request of `size` bytes by this thread: 0 for
// no sample, otherwise the sample's weight, the bytes it stands for.
inline uint64_t should_sample_allocation(uint64_t size) noexcept {
  using namespace thread_state_detail;
  uint64_t word = THREAD_STATE;
  // Mode 1 always has zero nesting, so the low half is exactly 1.
  if (static_cast<uint32_t>(word) != MODE_TRACKING) return 0;
  // The countdown never exceeds the threshold, so this also rules out every
  // request that is recorded exactly.
  if (size < (word >> 32)) [[likely]] {
    THREAD_STATE = word - (size << 32);
    return 0;
  }
  return sampling_decision_slow(size);
}

// The common case of the decision on its own: a tracked thread's request
// that holds no sample point, counted down. False for everything else
// (untracked, suspended, or a request the full decision must see).
inline bool take_unsampled_request(uint64_t size) noexcept {
  using namespace thread_state_detail;
  uint64_t word = THREAD_STATE;
  if (static_cast<uint32_t>(word) == MODE_TRACKING && size < (word >> 32)) [[likely]] {
    THREAD_STATE = word - (size << 32);
    return true;
  }
  return false;
}

// A fresh distance to the next sample point, drawn with the calling
// thread's generator: exponential, with a mean of SAMPLING_THRESHOLD bytes.
uint64_t draw_distance() noexcept;

// The weight of a sampled request of `size` bytes: the bytes divided by the
// chance that a request of that size holds a sample point.
uint64_t sample_weight(uint64_t size) noexcept;

// A block that was sampled as `old_size` bytes now holds `new_size`: true
// when it still holds a sample point, with the chance that a point among
// the old bytes lies among the new ones. A block recorded exactly (as
// `old_size` of the threshold or more) had no point: it keeps one with the
// chance of a fresh request.
bool sample_survives_shrinking(uint64_t old_size, uint64_t new_size) noexcept;

// After fork: the forking thread starts over untracked, with a generator of
// its own.
inline void reinitialize_THREAD_STATE() noexcept {
  thread_state_detail::THREAD_STATE = 0;
  thread_state_detail::SAMPLING_RESERVE = 0;
  thread_state_detail::SAMPLING_RANDOM = 0;
}

}  // namespace corvelant::memory
