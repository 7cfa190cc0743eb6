#include "src/performance/departed_threads.h"

#include <mutex>

#include "src/memory/thread_state/thread_state.h"
#include "src/native_thread/thread_registry.h"
#include "src/performance/procfs.h"
#include "src/performance/thread_names.h"
#include "src/util/process_wide.h"

namespace corvelant::performance {
namespace {

struct EndedThreads {
  std::mutex mutex;
  std::vector<EndedThread> threads;
};

ProcessWide<EndedThreads> ENDED(&make_default<EndedThreads>);

// A program that starts threads faster than they can be looked at loses
// the oldest stretches, never memory.
constexpr size_t MAX_WAITING = 100'000;

}  // namespace

void note_this_thread_ended() noexcept {
  memory::NoTracking guard;
  try {
    const GlobalThreadId thread = current_thread_id();
    // A later thread given this id is not named after it.
    forget_thread_name(thread);
    const std::optional<uint64_t> cpu = calling_thread_cpu_ns();
    if (!cpu) return;
    EndedThread ended{thread, *cpu, {}};
    if (const memtrack::Callstack* started_by = native_thread::python_stack_that_started_this_thread()) {
      ended.started_by = *started_by;
    }
    auto& list = *ENDED;
    std::lock_guard lock(list.mutex);
    if (list.threads.size() < MAX_WAITING) list.threads.push_back(std::move(ended));
  } catch (...) {
  }
}

std::vector<EndedThread> take_ended_threads() {
  auto& list = *ENDED;
  std::lock_guard lock(list.mutex);
  return std::exchange(list.threads, {});
}

void forget_ended_threads_after_fork() noexcept { ENDED.reinitialize(); }

}  // namespace corvelant::performance
