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

// Which of this process's Python threads sleep until they can take the GIL,
// sample after sample, and the frame that says so. Kept by the process's
// sampler, under its lock.
class GilWaits {
 public:
  // Whether the thread, asleep now, sleeps on the GIL's own futex. One that
  // has not `ran` since the last sample still does what it did then.
  bool waits(GlobalThreadId tid, bool ran);
  // `stack` with one more innermost frame: "waiting for the GIL, held by
  // NAME (TID)", or without the holder when none is known.
  memtrack::Callstack marked(memtrack::Callstack stack, std::optional<GlobalThreadId> holder,
                             const std::string& holder_name);
  // Forgets the threads that are not among `alive`.
  template <typename Tasks>
  void forget_all_but(const Tasks& alive) {
    std::erase_if(waiters_, [&](GlobalThreadId tid) { return !alive.count(tid); });
  }

 private:
  std::set<GlobalThreadId> waiters_;
  // One frame per holder (0: none known).
  std::map<uint64_t, memtrack::FunctionId> frames_;
};

}  // namespace corvelant::performance
