/*
 * Keeps one process-wide list of thread ids and stack references, which threads edit for
 * themselves and get_callstacks walks under the same mutex.
 */
#include "src/python/current_python_frames.h"

#include "src/util/process_wide.h"

namespace corvelant::python {
namespace {

ProcessWide<CurrentPythonFrames> ALL_THREAD_FRAMES(&make_default<CurrentPythonFrames>);

}  // namespace

void CurrentPythonFrames::register_current_thread(ThreadStack* stack) {
  GlobalThreadId tid = current_thread_id();
  ThreadStackRef ref(stack);
  // Declared before the lock, so the old reference is released only after the mutex is unlocked.
  ThreadStackRef replaced;
  std::lock_guard lock(mutex_);
  // A thread has at most one entry: registering again replaces its stack and keeps its place.
  for (auto& entry : threads_) {
    if (entry.first == tid) {
      replaced = std::exchange(entry.second, std::move(ref));
      return;
    }
  }
  threads_.emplace_back(tid, std::move(ref));
}

void CurrentPythonFrames::unregister_current_thread() {
  GlobalThreadId tid = current_thread_id();
  // Outlives the lock for the same reason as in registration. A thread that is not listed leaves
  // the list unchanged.
  ThreadStackRef removed;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i].first == tid) {
      removed = std::move(threads_[i].second);
      threads_[i] = std::move(threads_.back());
      threads_.pop_back();
      return;
    }
  }
}

std::vector<std::pair<GlobalThreadId, memtrack::Callstack>> CurrentPythonFrames::get_callstacks() {
  std::vector<std::pair<GlobalThreadId, memtrack::Callstack>> out;
  auto reader = MemoryReader::open();
  if (!reader) return out;
  std::lock_guard lock(mutex_);
  out.reserve(threads_.size());
  for (const auto& [tid, stack] : threads_) {
    // A thread whose stack cannot be read still gets an entry, with an empty call stack.
    out.emplace_back(tid, stack->get_callstack(*reader).value_or(memtrack::Callstack()));
  }
  return out;
}

CurrentPythonFrames& all_thread_frames() { return ALL_THREAD_FRAMES.get(); }

void reinitialize_ALL_THREAD_FRAMES_static() { ALL_THREAD_FRAMES.reinitialize(); }

}  // namespace corvelant::python
