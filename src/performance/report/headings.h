#pragma once

#include <string>

#include "memtrack/function_locations.h"
#include "src/performance/sampler.h"

// What the timelines call processes, threads and native thread pools.
namespace corvelant::performance {

// "Thread TID: name", the main thread marked "(main thread)".
std::string thread_heading(const ThreadKey& key, const TimelineLabels& labels);
// "Process PID: what it runs" (its command, or what multiprocessing made it).
std::string process_heading(ProcessUid process, const TimelineLabels& labels);
// The file name of the shared library that started a pool; "UNKNOWN" for
// threads no registered call started.
std::string shared_library_name(memtrack::FunctionId id, const memtrack::ReadFunctionLocations& functions);

}  // namespace corvelant::performance
