#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "memtrack/callstack.h"
#include "src/util/thread_id.h"

namespace corvelant::performance {

// The file of the innermost frame of a thread that sleeps until it can take
// the GIL.
inline constexpr std::string_view GIL_WAIT_FILE = "<GIL>";

// The frame every stack of a thread waiting for the GIL has at its end, just
// above the one naming the holder: the same id in every process of a job.
memtrack::FunctionId gil_wait_function();
// `stack` up to its GIL wait, that frame and the holder's left out: where
// the thread's CPU went before it waited. `stack` itself when it has none.
memtrack::Callstack before_gil_wait(const memtrack::Callstack& stack);
bool ends_waiting_for_gil(const memtrack::Callstack& stack);

// Which of this process's Python threads sleep until they can take the GIL,
// sample after sample, and the frame that says so. Kept by the process's
// sampler, under its lock.
class GilWaits {
 public:
  // Whether the thread, asleep now, sleeps on the GIL's own futex. One that
  // has not `ran` since the last sample still does what it did then.
  bool waits(GlobalThreadId tid, bool ran);
  // `stack` with the frame "waiting for the GIL" at its end and, when the
  // holder is known, one below it: "held by NAME (TID)".
  memtrack::Callstack marked(memtrack::Callstack stack, std::optional<GlobalThreadId> holder,
                             const std::string& holder_name);
  // Forgets the threads that are not among `alive`.
  template <typename Tasks>
  void forget_all_but(const Tasks& alive) {
    std::erase_if(waiters_, [&](GlobalThreadId tid) { return !alive.count(tid); });
  }

 private:
  std::set<GlobalThreadId> waiters_;
  // The frame naming each holder.
  std::map<uint64_t, memtrack::FunctionId> holders_;
};

}  // namespace corvelant::performance
