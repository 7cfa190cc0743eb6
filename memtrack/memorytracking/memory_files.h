#pragma once

#include <cstdio>
#include <string>

#include "memtrack/flamegraph/flamegraph.h"
#include "memtrack/memorytracking/allocation_tracker.h"
#include "memtrack/output_sink.h"

namespace memtrack {

inline constexpr const char* NO_MEMORY_DATA_LINE = "No data available, perhaps the job used too little memory 1";
// The peak counts what the allocators hold for the program (whole chunks,
// size classes, arenas); the call stacks, the bytes it asked for. The
// difference is a frame of its own, so the graph adds up to its title.
inline constexpr const char* ALLOCATOR_SURPLUS_FRAME = "[Held by the allocators beyond what was asked]";
inline constexpr const char* ORDER_HAS_NO_MEANING =
    "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";

// Writes "peak-memory.svg", "peak-memory-reversed.svg" and
// "peak-memory.prof" for the tracker's peak, with `other_lines` (folded
// lines of memory held elsewhere, `other_bytes` in all) beside it.
template <typename Functions>
void write_memory_files(AllocationTracker<Functions>& tracker, const CallstackCleaner& cleaner, OutputSink& sink,
                        const LineCacher& line_cacher, const std::vector<std::string>& other_lines = {},
                        uint64_t other_bytes = 0) {
  tracker.check_if_new_peak();
  char title[96];
  std::snprintf(title, sizeof title, "Peak tracked memory usage (%.1f MiB)",
                static_cast<double>(tracker.get_peak_allocated_bytes() + other_bytes) / 1048576.0);
  FlamegraphCallstacks callstacks = tracker.combine_callstacks(PeakOrCurrent::Peak, cleaner);
  std::vector<std::string> annotated, plain;
  if (callstacks.empty() && other_lines.empty()) {
    annotated = plain = {NO_MEMORY_DATA_LINE};
  } else {
    annotated = callstacks.to_lines(true, line_cacher);
    plain = callstacks.to_lines(false, line_cacher);
    annotated.insert(annotated.end(), other_lines.begin(), other_lines.end());
    plain.insert(plain.end(), other_lines.begin(), other_lines.end());
    uint64_t asked = 0;
    for (const auto& [stack, bytes] : callstacks.data()) asked += bytes;
    if (const uint64_t peak = tracker.get_peak_allocated_bytes(); peak > asked) {
      std::string surplus = std::string(ALLOCATOR_SURPLUS_FRAME) + " " + std::to_string(peak - asked);
      annotated.push_back(surplus);
      plain.push_back(std::move(surplus));
    }
  }
  sink.add_file("peak-memory.svg", get_flamegraph(annotated, false, title, ORDER_HAS_NO_MEANING, "MiB", true));
  sink.add_file("peak-memory-reversed.svg",
                get_flamegraph(annotated, true, title, ORDER_HAS_NO_MEANING, "MiB", true));
  sink.add_file("peak-memory.prof", folded_file(plain));
}

}  // namespace memtrack
