#pragma once

#include <cstdint>
#include <string>

#include "src/performance/timeline/memory_series.h"

// Memory over time on the timelines' time axis, as the page draws it: the
// job's tracked memory and resident size, in total and per process, with the
// tracker's peak where it was reached.
namespace corvelant::performance {

// Nothing to draw when the series has no points.
bool has_memory_chart(const MemorySeries& series);
// Times in ms and bytes per point, in total and per process (from the
// process's first point, "first_point", to its last), and the peak.
std::string memory_series_json(const MemorySeries& series, uint64_t duration_us);

}  // namespace corvelant::performance
