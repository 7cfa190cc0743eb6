#pragma once

#include <atomic>

namespace corvelant {

// Set once, at the first internal failure or explicit abort, and never
// cleared. Every hot path reads it without a lock; a reader that sees the
// old value briefly rechecks at its next event.
inline std::atomic<bool> PROFILING_BROKEN{false};

struct ProfilingBroken {
  static bool is_broken() { return PROFILING_BROKEN.load(std::memory_order_relaxed); }
  static void set_broken() { PROFILING_BROKEN.store(true, std::memory_order_relaxed); }
};

}  // namespace corvelant
