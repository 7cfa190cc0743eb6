#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// How the sampler learns what the job's memory tracker holds, without
// knowing the tracker: the parent installs a gauge at start-up.
namespace corvelant::performance {

struct MemoryReading {
  uint64_t current = 0;  // tracked bytes of every process of the job
  uint64_t peak = 0;     // the tracker's peak so far
  std::vector<std::pair<uint64_t, uint64_t>> by_process;  // (pid, tracked bytes)
  std::vector<std::pair<uint64_t, uint64_t>> peak_by_process;  // (pid, tracked bytes at the peak)
};

// Asks the question at once; the returned function waits a bounded time for
// the answer (nullopt when none came).
using PendingMemoryReading = std::function<std::optional<MemoryReading>()>;
using MemoryGauge = PendingMemoryReading (*)();
void set_memory_gauge(MemoryGauge gauge);
MemoryGauge memory_gauge();

}  // namespace corvelant::performance
