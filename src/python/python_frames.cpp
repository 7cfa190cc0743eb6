/*
 * Keeps process-wide values that shape call stacks: the id of the frame standing for left-out
 * ones, and which thread state a forked child inherited, with its depth. All are atomics, so
 * readers need no lock.
 */
#include "src/python/python_frames.h"

#include <algorithm>
#include <atomic>

#include "src/python/cpython.h"
#include "src/python/function_id.h"
#include "src/python/own_frames.h"

namespace corvelant::python {
namespace {

std::atomic<uint64_t> LEFT_OUT_FRAMES_FUNCTION{0};
std::atomic<uintptr_t> FORKED_THREAD_STATE{0};
std::atomic<size_t> FRAMES_BELOW_FORK{0};

}  // namespace

uint64_t left_out_frames_function_id() noexcept { return LEFT_OUT_FRAMES_FUNCTION.load(std::memory_order_relaxed); }

void prepare_left_out_frames_function_id() {
  if (LEFT_OUT_FRAMES_FUNCTION.load() != 0) return;
  LEFT_OUT_FRAMES_FUNCTION.store(calculate_and_register_function_id("<recursion>", "frames left out", 0, {}).as_u64());
}

void start_stacks_at_the_forking_frame() noexcept {
  // The state still names the parent's thread until the interpreter's own
  // after-fork step: it is this thread's all the same.
  uintptr_t state = python_is_running() ? reinterpret_cast<uintptr_t>(PyGILState_GetThisThreadState()) : 0;
  size_t depth = state ? own_frames(state).size() : 0;
  // With 5 frames at the fork, 4 are stored, since the forking frame itself stays.
  FRAMES_BELOW_FORK.store(depth > 0 ? depth - 1 : 0, std::memory_order_relaxed);
  FORKED_THREAD_STATE.store(depth > 0 ? state : 0, std::memory_order_relaxed);
}

size_t frames_before_the_fork(uintptr_t thread_state, size_t frames) noexcept {
  if (thread_state == 0 || thread_state != FORKED_THREAD_STATE.load(std::memory_order_relaxed)) return 0;
  size_t below = FRAMES_BELOW_FORK.load(std::memory_order_relaxed);
  // The stored depth does not shrink as the thread returns, so the cut is capped: 4 below with 3
  // frames now gives 2, leaving one.
  return frames ? std::min(below, frames - 1) : 0;
}

}  // namespace corvelant::python
