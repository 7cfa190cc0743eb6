#pragma once

#include <optional>

#include "src/util/signals.h"

// Ctrl-C while the profiler starts up belongs to the program: were it raised
// in the profiler's own Python calls, profiling would be switched off and the
// program would run to its end as if never interrupted. While one of these
// is held, SIGINT is only noted; when it is dropped, a noted SIGINT is handed
// to the interpreter as if it had just arrived, so the program's first line
// sees it as python3 would. A program that ignores SIGINT keeps ignoring it.
namespace corvelant::python {

class HeldInterrupt {
 public:
  HeldInterrupt() noexcept;
  ~HeldInterrupt();
  HeldInterrupt(const HeldInterrupt&) = delete;
  HeldInterrupt& operator=(const HeldInterrupt&) = delete;

 private:
  std::optional<SigintTaken> sigint_;
};

}  // namespace corvelant::python
