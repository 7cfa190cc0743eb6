/*
 * Holds one process-wide flag that only goes from false to true, relaxed because it publishes no
 * other data.
 */
#include "src/report/fork_flag.h"

#include <atomic>

namespace corvelant::report {
namespace {

std::atomic<bool> FORK_EVER_USED{false};

}  // namespace

void set_fork_ever_used() { FORK_EVER_USED.store(true, std::memory_order_relaxed); }
bool forked_subprocess_ever_used() { return FORK_EVER_USED.load(std::memory_order_relaxed); }

}  // namespace corvelant::report
