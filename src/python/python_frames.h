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

// The most frames a call stack keeps. A deeper one keeps its outermost
// frames (what the program was doing) and its innermost ones (where it is),
// with one frame between saying how many were left out.
inline constexpr size_t MAX_FRAMES = 2000;
inline constexpr size_t OUTERMOST_KEPT = 500;
inline constexpr size_t INNERMOST_KEPT = MAX_FRAMES - OUTERMOST_KEPT - 1;
// The function of that frame, in "<recursion>"; its line number is how many
// frames it stands for. 0 until stack reading is prepared.
uint64_t left_out_frames_function_id() noexcept;
void prepare_left_out_frames_function_id();

// The call sites a stack keeps of `innermost_first`, outermost first, into
// `calls`: all but the `cut` outermost ones (always keeping one), at most
// MAX_FRAMES of them as said above; `function_id(code)` names each.
template <typename FunctionIdOf>
void kept_call_sites(const std::vector<RawFrame>& innermost_first, size_t cut, FunctionIdOf&& function_id,
                     std::vector<memtrack::CallSiteId>& calls) {
  const size_t total = innermost_first.size();
  const size_t first = std::min(cut, total ? total - 1 : 0);
  calls.clear();
  auto keep = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const RawFrame& frame = innermost_first[total - 1 - i];
      calls.emplace_back(memtrack::FunctionId::of(function_id(frame.code)),
                         memtrack::LineNumberInfo::bytecode_index(frame.offset));
    }
  };
  const uint64_t left_out_id = left_out_frames_function_id();
  if (total - first <= MAX_FRAMES || left_out_id == 0) {
    keep(first, std::min(total, first + MAX_FRAMES));
    return;
  }
  keep(first, first + OUTERMOST_KEPT);
  const size_t left_out = total - first - OUTERMOST_KEPT - INNERMOST_KEPT;
  calls.emplace_back(memtrack::FunctionId::of(left_out_id),
                     memtrack::LineNumberInfo::line_number(static_cast<uint32_t>(left_out)));
  keep(total - INNERMOST_KEPT, total);
}

// In a process forked from a thread that was inside Python code, that
// thread's frames below the one that called fork are the parent's work: its
// stacks start at the forking frame. Called in the child, on that thread.
void start_stacks_at_the_forking_frame() noexcept;

// How many outermost frames to leave out of the stack of the thread whose
// state is `thread_state`, which has `frames` frames.
size_t frames_before_the_fork(uintptr_t thread_state, size_t frames) noexcept;

}  // namespace corvelant::python
