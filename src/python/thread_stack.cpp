/*
 * Turns a thread's recorded frames into a call stack, outermost first, reading the frame fields
 * with relaxed atomic loads. Stored positions serve the outer frames, while the innermost one's is
 * computed from the live instruction pointer.
 */
#include "src/python/thread_stack.h"

namespace corvelant::python {

int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const {
  uintptr_t pointer = bytecode_pointer_.load(std::memory_order_relaxed);
  if (!pointer) return 0;
  int64_t code_start = code_start_.load(std::memory_order_relaxed);
  // A failed read counts as 0, as does a value of 2^63 or more, which turns negative in the cast.
  uint64_t value = reader.read_u64(pointer).value_or(0);
  int64_t instruction = std::max(static_cast<int64_t>(value), int64_t{0});
  // Saturating subtraction, clamped into the 32-bit range.
  int64_t offset;
  if (__builtin_sub_overflow(instruction, code_start, &offset)) {
    offset = code_start > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return static_cast<int32_t>(std::clamp<int64_t>(offset, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::optional<memtrack::Callstack> ThreadStack::get_callstack(const MemoryReader& reader) const {
  uint16_t d = depth();
  if (d == 0) return std::nullopt;
  size_t n = std::min<size_t>(d, MAX_FRAMES);
  // In a forked child, the frames below the one that called fork are the
  // parent's: they are not this process's work.
  size_t first = std::min<size_t>(base_.load(std::memory_order_relaxed), n - 1);
  // With 5 frames and a base of 7, `first` is 4, so the innermost frame is still kept and back()
  // below has an element.
  std::vector<memtrack::CallSiteId> calls;
  calls.reserve(n - first);
  for (size_t i = first; i < n; ++i) {
    calls.emplace_back(memtrack::FunctionId::of(frames_[i].function_id.load(std::memory_order_relaxed)),
                       memtrack::LineNumberInfo::bytecode_index(frames_[i].position.load(std::memory_order_relaxed)));
  }
  // Past MAX_FRAMES the last kept frame is not the running one and keeps its stored position.
  if (d <= MAX_FRAMES) {
    calls.back().line_number = memtrack::LineNumberInfo::bytecode_index(get_current_bytecode_index(reader));
  }
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace corvelant::python
