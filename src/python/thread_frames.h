#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "memtrack/callstack.h"
#include "src/util/thread_id.h"

namespace corvelant::python {

// One Python thread's call stack as another thread read it.
struct PythonThreadStack {
  GlobalThreadId thread;
  // Outermost first, empty when the thread is in no Python code; null when
  // it could not be read consistently (the thread changed its frames faster
  // than they could be copied, every time). Shared with the read before
  // when the thread has not run since.
  std::shared_ptr<const memtrack::Callstack> callstack;
  // It held the GIL as the threads were listed.
  bool holds_gil = false;
};

// The function ids of code objects no thread has labelled (those only other
// threads' frames run, like an idle pool's waits), known by their address
// and what never changes in them, so a code object freed and another made
// at its address is identified anew.
class CodeIdCache {
 public:
  // UNKNOWN_FUNCTION_ID when not known.
  uint64_t find(uintptr_t code, uint64_t signature) const;
  void keep(uintptr_t code, uint64_t signature, uint64_t id);

 private:
  struct Known {
    uint64_t signature;
    uint64_t id;
  };
  std::unordered_map<uintptr_t, Known> known_;
};

// Reads every thread of the interpreter, sample after sample: its call stack
// read where the interpreter keeps the frames, without the GIL and without
// stopping the thread. Each thread's frames are copied and checked, and read
// again when the copy does not hold together.
class ThreadStackReader {
 public:
  // `ran(thread)`: false when the thread has run no instruction since the
  // previous call read it; its stack then is the one that call read, and
  // its frames are not read again. Empty when no interpreter runs.
  std::vector<PythonThreadStack> read_all(const std::function<bool(GlobalThreadId)>& ran);

 private:
  struct Remembered {
    uintptr_t state;
    uintptr_t cframe;
    std::shared_ptr<const memtrack::Callstack> stack;
  };
  std::unordered_map<uint64_t, Remembered> last_;
  CodeIdCache code_ids_;
};

// From the interpreter's last exit step on, no thread's frames are read
// (the interpreter is about to free what they are read through); waits for
// reads in progress. Installed once the interpreter runs.
void stop_reading_threads_at_exit();

// In a forked child: the reads the parent's threads had in progress are not
// the child's.
void forget_reads_in_progress_after_fork();

}  // namespace corvelant::python
