#include "src/performance/gil_waits.h"

#include <vector>

#include "src/performance/procfs.h"
#include "src/python/function_id.h"
#include "src/python/gil.h"

namespace corvelant::performance {

bool GilWaits::waits(GlobalThreadId tid, bool ran) {
  if (!ran) return waiters_.count(tid) != 0;
  const std::optional<uintptr_t> address = futex_waited_on(tid.value);
  const bool waiting = address && python::is_gil_wait_address(*address);
  if (waiting) {
    waiters_.insert(tid);
  } else {
    waiters_.erase(tid);
  }
  return waiting;
}

memtrack::Callstack GilWaits::marked(memtrack::Callstack stack, std::optional<GlobalThreadId> holder,
                                     const std::string& holder_name) {
  const uint64_t key = holder ? holder->value : 0;
  auto frame = frames_.find(key);
  if (frame == frames_.end()) {
    // A program whose threads come and go by the thousand starts naming
    // them anew.
    if (frames_.size() >= 10'000) frames_.clear();
    std::string name = "waiting for the GIL";
    if (holder) {
      name += ", held by " + (holder_name.empty() ? std::string("thread") : holder_name) + " (" +
              std::to_string(holder->value) + ")";
    }
    frame = frames_.emplace(key, python::calculate_and_register_function_id(std::string(GIL_WAIT_FILE), name, 0, {}))
                .first;
  }
  std::vector<memtrack::CallSiteId> calls = stack.to_vec();
  calls.emplace_back(frame->second, memtrack::LineNumberInfo::line_number(0));
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace corvelant::performance
