#pragma once

#include <cstdint>
#include <vector>

#include "memtrack/callstack.h"
#include "src/util/thread_id.h"

// The program's threads that ended since the sampler last looked, with the
// CPU time each used in all: the stretch after a thread's last sample would
// otherwise be lost with it, and a thread that lived between two samples
// would never be seen at all.
namespace corvelant::performance {

struct EndedThread {
  GlobalThreadId thread;
  uint64_t on_cpu_ns = 0;
  memtrack::Callstack started_by;  // the Python stack that started it; empty if none
};

// The thread-end observer: runs on each of the program's threads as it ends.
void note_this_thread_ended() noexcept;
// The threads that ended since the last call, oldest first.
std::vector<EndedThread> take_ended_threads();
// In a forked child: the parent's list is not the child's.
void forget_ended_threads_after_fork() noexcept;

}  // namespace corvelant::performance
