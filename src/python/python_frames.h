#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memtrack/callstack.h"

namespace corvelant::python {

// A frame as read from the interpreter: the code object it runs and the byte
// offset of its current instruction in that code.
struct RawFrame {
  uintptr_t code;
  int32_t offset;
};

// The most frames a call stack keeps: the outermost ones, which say what
// the program was doing; deeper recursion repeats itself.
inline constexpr size_t MAX_FRAMES = 2000;

// The call sites a stack keeps of `innermost_first`, outermost first, into
// `calls`: at most MAX_FRAMES from the outermost, less the `cut` outermost
// ones (always keeping one); `function_id(code)` names each.
template <typename FunctionIdOf>
void kept_call_sites(const std::vector<RawFrame>& innermost_first, size_t cut, FunctionIdOf&& function_id,
                     std::vector<memtrack::CallSiteId>& calls) {
  const size_t total = innermost_first.size();
  const size_t end = std::min(total, MAX_FRAMES);
  calls.clear();
  for (size_t i = std::min(cut, end ? end - 1 : 0); i < end; ++i) {
    const RawFrame& frame = innermost_first[total - 1 - i];
    calls.emplace_back(memtrack::FunctionId::of(function_id(frame.code)),
                       memtrack::LineNumberInfo::bytecode_index(frame.offset));
  }
}

// In a process forked from a thread that was inside Python code, that
// thread's frames below the one that called fork are the parent's work: its
// stacks start at the forking frame. Called in the child, on that thread.
void start_stacks_at_the_forking_frame() noexcept;

// How many outermost frames to leave out of the stack of the thread whose
// state is `thread_state`, which has `frames` frames.
size_t frames_before_the_fork(uintptr_t thread_state, size_t frames) noexcept;

}  // namespace corvelant::python
