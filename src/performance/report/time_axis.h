#pragma once

#include <cstdint>
#include <string>

namespace corvelant::performance {

// A label for `elapsed_ms` on an axis spanning `total_ms`: hours and
// minutes beyond an hour, minutes and seconds beyond a minute, else seconds
// with milliseconds ("1.050s").
std::string elapsed_ms_to_string(uint64_t elapsed_ms, uint64_t total_ms);

// The time axis shown above all timelines: 11 ticks over `total_ms`, with
// labels that keep their size as the picture scales.
std::string dump_timeline_axis(uint64_t total_ms);

}  // namespace corvelant::performance
