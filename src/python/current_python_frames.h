#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "src/python/thread_stack.h"
#include "src/util/thread_id.h"

namespace corvelant::python {

// The stacks of every thread that is inside Python code, so the sampler can
// read them all. Threads register on their first frame and unregister on
// their last; the mutex is held for one insert, one removal or one pass.
class CurrentPythonFrames {
 public:
  void register_current_thread(ThreadStack* stack);
  void unregister_current_thread();
  // (thread id, call stack) of every registered thread, in registration
  // order; empty when /proc/self/mem cannot be opened.
  std::vector<std::pair<GlobalThreadId, memtrack::Callstack>> get_callstacks();

 private:
  std::mutex mutex_;
  // Insertion-ordered; removal swaps the last entry into place.
  std::vector<std::pair<GlobalThreadId, ThreadStackRef>> threads_;
};

CurrentPythonFrames& all_thread_frames();
void reinitialize_ALL_THREAD_FRAMES_static();

}  // namespace corvelant::python
