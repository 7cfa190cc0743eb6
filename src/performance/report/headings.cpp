/*
 * Builds the titles of processes, threads and pools from their ids and the collected labels; an id
 * without a label keeps its bare number.
 */
#include "src/performance/report/headings.h"

namespace corvelant::performance {

std::string thread_heading(const ThreadKey& key, const TimelineLabels& labels) {
  std::string heading = "Thread " + std::to_string(key.second.value);
  if (auto name = labels.threads.find(key); name != labels.threads.end()) heading += ": " + name->second;
  // On Linux the main thread's id equals the process id.
  if (key.second.value == key.first.value) heading += " (main thread)";
  return heading;
}

std::string process_heading(ProcessUid process, const TimelineLabels& labels) {
  std::string heading = "Process " + std::to_string(process.value);
  if (auto command = labels.processes.find(process); command != labels.processes.end()) {
    heading += ": " + command->second;
  }
  return heading;
}

std::string shared_library_name(memtrack::FunctionId id, const memtrack::ReadFunctionLocations& functions) {
  // The marker id is answered before any function lookup.
  if (id == UNREGISTERED_THREADS) return "UNKNOWN";
  std::string_view path = functions.get_function_and_filename_and_display_filename(id).display_filename;
  size_t slash = path.rfind('/');
  // "/usr/lib/libgomp.so.1" becomes "libgomp.so.1"; a path without a slash stays whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace corvelant::performance
