#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <compare>
#include <cstdint>

#include "memtrack/util/hashing.h"

namespace corvelant {

// The kernel id of a thread (the gettid system call); the main thread's
// equals the process id.
struct GlobalThreadId {
  uint64_t value = 0;
  friend constexpr auto operator<=>(GlobalThreadId, GlobalThreadId) = default;
};

inline uint64_t keyed_hash(GlobalThreadId id, uint64_t seed) { return memtrack::keyed_hash(id.value, seed); }

inline GlobalThreadId current_thread_id() { return {static_cast<uint64_t>(::syscall(SYS_gettid))}; }

}  // namespace corvelant
