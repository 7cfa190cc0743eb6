#include "src/python/own_frames.h"

#include <algorithm>

#include "src/native/cpython_layer.h"
#include "src/python/checked_memory.h"
#include "src/python/cpython.h"
#include "src/python/function_id.h"
#include "src/util/thread_id.h"

namespace corvelant::python {
namespace {

using namespace cpython311;

// A bound on any walk: no real stack comes near it.
constexpr size_t LONGEST_WALK = size_t{1} << 22;

template <typename T>
T at(uintptr_t address) {
  return *reinterpret_cast<const T*>(address);
}

}  // namespace

uintptr_t this_thread_state() noexcept {
  if (!python_is_running()) return 0;
  auto state = reinterpret_cast<uintptr_t>(PyGILState_GetThisThreadState());
  // At finalisation another thread's state can be freed while this thread
  // still names it: only a state that says it is this thread's is read.
  if (!state || at<unsigned long>(state + TSTATE_NATIVE_THREAD_ID) != current_thread_id().value) return 0;
  return state;
}

void own_frames(uintptr_t thread_state, std::vector<RawFrame>& frames) {
  frames.clear();
  uintptr_t cframe = at<uintptr_t>(thread_state + TSTATE_CFRAME);
  uintptr_t frame = cframe ? at<uintptr_t>(cframe + CFRAME_CURRENT_FRAME) : 0;
  for (size_t walked = 0; frame && walked < LONGEST_WALK; ++walked, frame = at<uintptr_t>(frame + FRAME_PREVIOUS)) {
    uintptr_t code = at<uintptr_t>(frame + FRAME_F_CODE);
    auto offset = static_cast<int64_t>(at<uintptr_t>(frame + FRAME_PREV_INSTR) - (code + CODE_CODE_ADAPTIVE));
    // A frame still setting itself up (before its first traceable
    // instruction) is not yet running: the interpreter shows its caller.
    if (at<char>(frame + FRAME_OWNER) != FRAME_OWNED_BY_GENERATOR &&
        offset < 2 * static_cast<int64_t>(at<int32_t>(code + CODE_FIRSTTRACEABLE))) {
      continue;
    }
    frames.push_back({code, static_cast<int32_t>(offset)});
  }
}

std::vector<RawFrame> own_frames(uintptr_t thread_state) {
  std::vector<RawFrame> frames;
  own_frames(thread_state, frames);
  return frames;
}

std::optional<std::span<const memtrack::CallSiteId>> own_python_call_sites() {
  uintptr_t state = this_thread_state();
  if (!state) return std::nullopt;
  // Freed with the thread.
  [[gnu::tls_model("initial-exec")]] thread_local std::vector<RawFrame> walked;
  [[gnu::tls_model("initial-exec")]] thread_local std::vector<memtrack::CallSiteId> calls;
  own_frames(state, walked);
  if (walked.empty()) return std::nullopt;
  kept_call_sites(walked, frames_before_the_fork(state, walked.size()), own_frame_function_id, calls);
  return std::span<const memtrack::CallSiteId>(calls);
}

std::optional<memtrack::Callstack> own_python_callstack() {
  auto calls = own_python_call_sites();
  if (!calls) return std::nullopt;
  return memtrack::Callstack::from_vec({calls->begin(), calls->end()});
}

}  // namespace corvelant::python
