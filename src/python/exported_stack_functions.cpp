// Functions exported for tools and tests loaded into the same process, which
// ask what the profiler believes about the calling thread.
#include <cstdint>

#include "src/diagnostics/failure.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native/cpython_layer.h"
#include "src/python/code_linetable.h"
#include "src/python/cpython.h"
#include "src/python/fingerprint.h"
#include "src/python/function_id.h"
#include "src/python/own_frames.h"

namespace {

using namespace corvelant;

PyCodeObject* code_of(_PyInterpreterFrame* frame) {
  return *reinterpret_cast<PyCodeObject**>(reinterpret_cast<uintptr_t>(frame) + cpython311::FRAME_F_CODE);
}

int32_t byte_offset_of(_PyInterpreterFrame* frame) {
  auto code = reinterpret_cast<uintptr_t>(code_of(frame));
  auto prev_instr =
      *reinterpret_cast<const uintptr_t*>(reinterpret_cast<uintptr_t>(frame) + cpython311::FRAME_PREV_INSTR);
  return static_cast<int32_t>(static_cast<uint32_t>(prev_instr - (code + cpython311::CODE_CODE_ADAPTIVE)));
}

}  // namespace

// The line of the calling thread's current Python frame, computed the way
// the report computes it; -1 without a frame or with a malformed table.
// Needs the GIL.
extern "C" [[gnu::visibility("default")]] int32_t corvelant_get_current_line_number() {
  memory::NoTracking guard;
  _PyInterpreterFrame* frame = get_current_python_frame();
  if (!frame) return -1;
  return python::linetable_of(code_of(frame)).get_line_number(byte_offset_of(frame)).value_or(-1);
}

// hash1 XOR hash2 of the calling thread's call-stack fingerprint; registers
// the call stack with the state thread the first time. Needs no GIL.
extern "C" [[gnu::visibility("default")]] uint64_t corvelant_get_callstack_fingerprint() {
  memory::NoTracking guard;
  try {
    CallstackFingerprint fingerprint = python::get_current_thread_callstack_fingerprint();
    return fingerprint.hash1 ^ fingerprint.hash2;
  } catch (...) {
    return 0;
  }
}

// Checks the call stack read from the interpreter's frames against the
// interpreter's own view, frame by frame from the innermost (function and
// line); any mismatch ends the process. Needs the GIL.
extern "C" [[gnu::visibility("default")]] void corvelant_assert_frame_correct() {
  memory::NoTracking guard;
  std::optional<memtrack::Callstack> stack = python::own_python_callstack();
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (!frame || !stack) fatal_failure("assertion failed: the calling thread has no Python frame");
  const auto& calls = stack->calls();
  size_t depth = 0;
  for (auto call = calls.rbegin(); call != calls.rend() && frame; ++call, ++depth) {
    // Held by the frame: the new reference is given back at once.
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);
    if (call->function.as_u64() != python::own_frame_function_id(reinterpret_cast<uintptr_t>(code))) {
      fatal_failure("assertion failed: function id of frame " + std::to_string(depth) + " differs");
    }
    auto line = python::linetable_of(code).get_line_number(call->line_number.bytecode_offset());
    int interpreter_line = PyFrame_GetLineNumber(frame);
    if (!line) fatal_failure("assertion failed: the line table is malformed");
    if (*line != interpreter_line) {
      fatal_failure("assertion failed: line " + std::to_string(*line) + " != interpreter line " +
                    std::to_string(interpreter_line) + " in frame " + std::to_string(depth));
    }
    frame = PyFrame_GetBack(frame);
    if (frame) Py_DECREF(frame);  // held by its interpreter frame
  }
}
