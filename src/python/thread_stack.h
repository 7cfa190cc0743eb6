#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "memtrack/callstack.h"
#include "src/native/cpython_layer.h"
#include "src/python/memory_reader.h"

namespace corvelant::python {

// The record of the Python frames one thread is evaluating, written by that
// thread on every frame push and pop and read by any other thread without a
// lock. Every field is atomic and read and written as a whole; a reader may
// see a push half done, which yields a meaningless but bounded position and
// never a fault (the live instruction pointer is only read through
// /proc/self/mem).
//
// Shared by reference count between the owning thread and the registry of
// all threads' stacks.
class ThreadStack {
 public:
  static constexpr size_t MAX_FRAMES = 2000;
  static constexpr uint16_t MAX_DEPTH = std::numeric_limits<uint16_t>::max();

  struct Entry {
    std::atomic<uint64_t> function_id{std::numeric_limits<uint64_t>::max()};
    std::atomic<int32_t> position{0};
  };

  // Records entry into `frame` (running `code`, whose id is `function_id`),
  // called by `parent`. Returns the depth before the push.
  uint16_t push(uint64_t function_id, uintptr_t parent, uintptr_t frame, uintptr_t code) noexcept {
    using namespace corvelant::cpython311;
    uint16_t d = depth_.load(std::memory_order_relaxed);
    if (d > 0 && parent && static_cast<size_t>(d - 1) < MAX_FRAMES) {
      frames_[d - 1].position.store(offset_in_code(parent), std::memory_order_relaxed);
    }
    if (d < MAX_FRAMES) {
      int32_t first_line = *reinterpret_cast<const int32_t*>(code + CODE_FIRSTLINENO);
      frames_[d].function_id.store(function_id, std::memory_order_relaxed);
      frames_[d].position.store(std::max(first_line, 0), std::memory_order_relaxed);
    }
    bytecode_pointer_.store(frame + FRAME_PREV_INSTR, std::memory_order_relaxed);
    code_start_.store(code_start_of(code), std::memory_order_relaxed);
    if (d != MAX_DEPTH) depth_.store(d + 1, std::memory_order_release);
    return d;
  }

  // Records the return to `parent`. Returns the depth before the pop.
  uint16_t pop(uintptr_t parent) noexcept {
    using namespace corvelant::cpython311;
    uint16_t d = depth_.load(std::memory_order_relaxed);
    if (d >= 2 && parent) {
      uintptr_t parent_code = *reinterpret_cast<const uintptr_t*>(parent + FRAME_F_CODE);
      bytecode_pointer_.store(parent + FRAME_PREV_INSTR, std::memory_order_relaxed);
      code_start_.store(code_start_of(parent_code), std::memory_order_relaxed);
    }
    if (d > 0) depth_.store(d - 1, std::memory_order_release);
    return d;
  }

  uint16_t depth() const { return depth_.load(std::memory_order_acquire); }

  // In a child just forked from this thread: its stacks start at the frame
  // that called fork.
  void start_at_the_forking_frame() noexcept {
    uint16_t d = depth_.load(std::memory_order_relaxed);
    base_.store(d > 0 ? d - 1 : 0, std::memory_order_relaxed);
  }

  // The live position of the innermost frame, read through `reader`.
  int32_t get_current_bytecode_index(const MemoryReader& reader) const;

  // The recorded frames, outermost first; nullopt when the thread is not in
  // Python code.
  std::optional<memtrack::Callstack> get_callstack(const MemoryReader& reader) const;

  void retain() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  static int64_t code_start_of(uintptr_t code) {
    uintptr_t start = code + corvelant::cpython311::CODE_CODE_ADAPTIVE;
    return start > static_cast<uintptr_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(start);
  }
  // The byte offset of `frame`'s current instruction, on the low 32 bits.
  static int32_t offset_in_code(uintptr_t frame) {
    using namespace corvelant::cpython311;
    uintptr_t code = *reinterpret_cast<const uintptr_t*>(frame + FRAME_F_CODE);
    uintptr_t prev_instr = *reinterpret_cast<const uintptr_t*>(frame + FRAME_PREV_INSTR);
    return static_cast<int32_t>(static_cast<uint32_t>(prev_instr - (code + CODE_CODE_ADAPTIVE)));
  }

  std::array<Entry, MAX_FRAMES> frames_{};
  std::atomic<uintptr_t> bytecode_pointer_{0};
  std::atomic<int64_t> code_start_{0};
  std::atomic<uint16_t> depth_{0};
  std::atomic<uint16_t> base_{0};
  std::atomic<uint32_t> references_{1};
};

// A counted reference to a ThreadStack.
class ThreadStackRef {
 public:
  ThreadStackRef() = default;
  // Takes a new reference to `stack`.
  explicit ThreadStackRef(ThreadStack* stack) : stack_(stack) {
    if (stack_) stack_->retain();
  }
  ThreadStackRef(const ThreadStackRef& other) : ThreadStackRef(other.stack_) {}
  ThreadStackRef(ThreadStackRef&& other) noexcept : stack_(std::exchange(other.stack_, nullptr)) {}
  ThreadStackRef& operator=(ThreadStackRef other) noexcept {
    std::swap(stack_, other.stack_);
    return *this;
  }
  ~ThreadStackRef() {
    if (stack_) stack_->release();
  }
  ThreadStack* operator->() const { return stack_; }
  ThreadStack* get() const { return stack_; }

 private:
  ThreadStack* stack_ = nullptr;
};

}  // namespace corvelant::python
