#pragma once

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

// The frames of `innermost_first` a call stack keeps, outermost first: at
// most MAX_FRAMES from the outermost, less the `cut` outermost ones (always
// keeping one).
std::vector<RawFrame> kept_frames(const std::vector<RawFrame>& innermost_first, size_t cut);

// The call stack of `frames` (outermost first) with the given function ids.
memtrack::Callstack callstack_of(const std::vector<RawFrame>& frames, const std::vector<uint64_t>& function_ids);

// In a process forked from a thread that was inside Python code, that
// thread's frames below the one that called fork are the parent's work: its
// stacks start at the forking frame. Called in the child, on that thread.
void start_stacks_at_the_forking_frame() noexcept;

// How many outermost frames to leave out of the stack of the thread whose
// state is `thread_state`, which has `frames` frames.
size_t frames_before_the_fork(uintptr_t thread_state, size_t frames) noexcept;

}  // namespace corvelant::python
