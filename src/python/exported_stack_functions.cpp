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
#include "src/python/memory_reader.h"
#include "src/python/thread_stack_tls.h"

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

// Checks the frame record against the interpreter's own view; any mismatch
// ends the process. Needs the GIL.
extern "C" [[gnu::visibility("default")]] void corvelant_assert_frame_correct() {
  memory::NoTracking guard;
  python::ThreadStack* stack = python::current_thread_stack();
  uint16_t depth = stack ? stack->depth() : 0;
  std::optional<uint64_t> recorded;
  if (depth > 0 && depth <= python::ThreadStack::MAX_FRAMES) {
    recorded = stack->get_callstack(python::MemoryReader::for_this_thread())->calls().back().function.as_u64();
  }
  _PyInterpreterFrame* frame = get_current_python_frame();
  std::optional<uint64_t> actual;
  if (frame) {
    if (void* slot = PyCode_GetExtraFast(reinterpret_cast<PyObject*>(code_of(frame)), python::code_extra_index())) {
      actual = reinterpret_cast<uintptr_t>(slot) - 1;
    }
  }
  if (recorded != actual) fatal_failure("assertion failed: recorded function id == actual function id");
  if (!frame || !stack) fatal_failure("assertion failed: the calling thread has no Python frame");

  int32_t offset = stack->get_current_bytecode_index(python::MemoryReader::for_this_thread());
  auto line = python::linetable_of(code_of(frame)).get_line_number(offset);
  if (!line) fatal_failure("assertion failed: the line table is malformed");
  int expected = PyFrame_GetLineNumber(PyEval_GetFrame());
  if (*line != expected) {
    fatal_failure("assertion failed: line " + std::to_string(*line) + " != interpreter line " +
                  std::to_string(expected));
  }
}
