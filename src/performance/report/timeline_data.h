#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "src/performance/report/dump_profile.h"

// The data the report page draws its timelines from: every process, its
// threads' call stacks and states over time, its native thread pools, and
// memory over time, on one time axis. Runs of identical samples are one
// span, and stacks and frames are tables the spans point into, so the page
// stays small and draws only what is in view.
namespace corvelant::performance {

struct TimelineInputs {
  const ThreadTimelineData& threads;
  const NativeTimelineData& natives;
  const TimelineLabels& labels;
  const MemorySeries& memory;
  const std::map<NativeKey, uint64_t>& native_cpu_us;
  uint64_t duration_us;
  const std::map<uint32_t, uint64_t>& process_peaks;  // by pid: the most each held
};

nlohmann::ordered_json timeline_document(const TimelineInputs& inputs, const PrintContext& print);

}  // namespace corvelant::performance
