#include "src/diagnostics/profiling_broken.h"

#include "src/python/eval_hook.h"

namespace corvelant {

void ProfilingBroken::set_broken() {
  // Test and set are separate steps: threads failing at the same moment may
  // each schedule the evaluator swap, which is harmless.
  if (PROFILING_BROKEN.load(std::memory_order_relaxed)) return;
  PROFILING_BROKEN.store(true, std::memory_order_relaxed);
  python::schedule_reinstall_default_eval_function();
}

}  // namespace corvelant
