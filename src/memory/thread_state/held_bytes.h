#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

// The exact count of the bytes the process holds, beside the sampler.
//
// Every block the C library hands to a tracked thread counts with its
// chunk's size, from allocation to free; the interpreter's arenas count
// whole; sampled blocks with the bytes requested. The count chooses the
// moment of the peak (the sampled breakdown is read at that moment), so it
// has to be exact where the sampled total wanders, and cheap: each thread
// adds into a counter of its own and moves it into the process's total only
// when it has drifted by more than FLUSH_AT bytes, so a reading is off by at
// most that much per running thread, and the fast path takes no lock and
// touches no shared cache line.
//
// Anonymous mappings are not counted here: the state thread counts each one
// exactly as it tracks it.
namespace corvelant::memory {

namespace held_bytes_detail {

inline constexpr int64_t FLUSH_AT = 64 << 10;

[[gnu::tls_model("initial-exec")]] inline constinit thread_local int64_t PENDING = 0;
inline constinit std::atomic<int64_t> PROCESS_HELD{0};
inline constinit std::atomic<int64_t> MARK{0};
// False in a forked child: its heap is its parent's, so its count would
// mean nothing.
inline constinit std::atomic<bool> COUNTS_ITS_OWN{true};

[[gnu::cold, gnu::noinline]] inline void flush(int64_t pending) noexcept {
  PROCESS_HELD.fetch_add(pending, std::memory_order_relaxed);
  PENDING = 0;
}

}  // namespace held_bytes_detail

inline void count_held(int64_t delta) noexcept {
  using namespace held_bytes_detail;
  const int64_t pending = PENDING + delta;
  // One compare for |pending| > FLUSH_AT.
  if (static_cast<uint64_t>(pending + FLUSH_AT) > static_cast<uint64_t>(2 * FLUSH_AT)) [[unlikely]] {
    flush(pending);
    return;
  }
  PENDING = pending;
}

// The process's count as this thread sees it: the total plus its own part
// (other threads' parts, each within FLUSH_AT, are not seen).
inline int64_t held_bytes_now() noexcept {
  using namespace held_bytes_detail;
  return PROCESS_HELD.load(std::memory_order_relaxed) + PENDING;
}

// The count since the last mark (the job's start); nullopt in a process
// whose count means nothing.
inline std::optional<int64_t> held_bytes_since_mark() noexcept {
  using namespace held_bytes_detail;
  if (!COUNTS_ITS_OWN.load(std::memory_order_relaxed)) return std::nullopt;
  return held_bytes_now() - MARK.load(std::memory_order_relaxed);
}

inline void mark_held_bytes() noexcept { held_bytes_detail::MARK.store(held_bytes_now(), std::memory_order_relaxed); }

// A thread that ends moves its part into the total.
inline void flush_held_bytes_of_thread() noexcept {
  using namespace held_bytes_detail;
  if (PENDING != 0) flush(PENDING);
}

// A forked child's heap is its parent's: it has no count of its own.
inline void forget_held_bytes_after_fork() noexcept {
  using namespace held_bytes_detail;
  COUNTS_ITS_OWN.store(false, std::memory_order_relaxed);
  PROCESS_HELD.store(0, std::memory_order_relaxed);
  MARK.store(0, std::memory_order_relaxed);
  PENDING = 0;
}

}  // namespace corvelant::memory
