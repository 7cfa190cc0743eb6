#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

namespace thread_id_detail {
// A thread's id, asked of the kernel once (a system call costs a few
// microseconds in a virtual machine, and stacks are taken often); a fork
// moves to the next generation, since the forking thread has a new id.
inline std::atomic<uint64_t> FORK_GENERATION{1};
[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t CACHED_ID = 0;
[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t CACHED_GENERATION = 0;
inline std::atomic<pid_t> PROCESS_ID{0};
}  // namespace thread_id_detail

// This process's id, asked of the kernel once per fork.
inline pid_t current_process_id() {
  using namespace thread_id_detail;
  pid_t id = PROCESS_ID.load(std::memory_order_relaxed);
  if (id == 0) {
    id = ::getpid();
    PROCESS_ID.store(id, std::memory_order_relaxed);
  }
  return id;
}

inline GlobalThreadId current_thread_id() {
  using namespace thread_id_detail;
  const uint64_t generation = FORK_GENERATION.load(std::memory_order_relaxed);
  if (CACHED_GENERATION != generation) {
    CACHED_ID = static_cast<uint64_t>(::syscall(SYS_gettid));
    CACHED_GENERATION = generation;
  }
  return {CACHED_ID};
}

// In a forked child, before anything asks for an id.
inline void forget_thread_ids_after_fork() {
  thread_id_detail::FORK_GENERATION.fetch_add(1, std::memory_order_relaxed);
  thread_id_detail::PROCESS_ID.store(0, std::memory_order_relaxed);
}

}  // namespace corvelant
