/*
 * Turns the folded text profiles of cluster workers into weighted call stacks with function ids,
 * so they can be tabulated beside the program's own. The constructor does all the parsing: for
 * each part it gathers function start lines from the summary's tables, then reads the folded
 * lines, with function_of registering an id for each frame it meets. The lookups afterwards only
 * read those maps. The job's resolver is held by reference and must outlive this object.
 */
#include "src/report/cluster_stacks.h"

#include <algorithm>
#include <charconv>

#include "memtrack/util/hashing.h"
#include "src/performance/report/status_frames.h"

namespace corvelant::report {
namespace {

// Ids of workers' functions, set apart from the program's by a tag in the
// top bits (one of the program's would need 56 more bits to match).
constexpr uint64_t WORKER_FUNCTION_TAG = uint64_t{0xC1} << 56;

std::vector<std::string> split_frames(const std::string& stack) {
  std::vector<std::string> frames;
  size_t start = 0;
  // The <= keeps a trailing empty piece: "a;" gives "a" and "", and an empty string gives one
  // empty frame.
  while (start <= stack.size()) {
    size_t end = stack.find(';', start);
    if (end == std::string::npos) end = stack.size();
    frames.push_back(stack.substr(start, end - start));
    start = end + 1;
  }
  return frames;
}

}  // namespace

ClusterStacks::ClusterStacks(const std::vector<ClusterPart>& parts, const memtrack::ReadFunctionLocations& job)
    : job_(job) {
  // Tables come before stacks because function_of looks up a start line when it first registers a
  // function.
  for (const ClusterPart& part : parts) {
    // Parts in the old unit (samples, not microseconds) have no CPU time.
    if (part.summary.value("prof_unit", "") != "us") continue;
    // The conditional makes a temporary, which the const reference keeps alive for the rest of the
    // iteration.
    const auto& tables = part.summary.contains("tables") && part.summary["tables"].is_object()
                             ? part.summary["tables"]
                             : nlohmann::json::object();
    for (const char* table : {"functions", "innermost_functions"}) {
      if (!tables.contains(table) || !tables[table].is_array()) continue;
      for (const auto& row : tables[table]) {
        if (!row.is_object() || !row.contains("line") || !row["line"].is_number_unsigned()) continue;
        first_lines_[{row.value("file", ""), row.value("function", "")}] = row["line"].get<uint32_t>();
      }
    }
    auto file = part.files.find("performance.prof");
    if (file == part.files.end()) continue;
    size_t start = 0;
    const std::string& text = file->second;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      // Frames contain spaces themselves, so the weight is what follows the last one.
      size_t space = line.rfind(' ');
      if (space == std::string::npos) continue;
      uint64_t us = 0;
      auto [rest, error] = std::from_chars(line.data() + space + 1, line.data() + line.size(), us);
      // The whole tail must be a number: "12x", an overflowing value and 0 all drop the line.
      if (error != std::errc() || rest != line.data() + line.size() || us == 0) continue;
      std::vector<std::string> frames = split_frames(line.substr(0, space));
      // The innermost frame is a status, and only running time counts as CPU time. It is popped so
      // that it doesn't become a function.
      if (frames.size() < 2 || frames.back() != performance::STATUS_RUNNING) continue;
      frames.pop_back();
      std::vector<memtrack::CallSiteId> calls;
      for (const std::string& frame : frames) {
        uint32_t at = 0;
        memtrack::FunctionId id = function_of(frame, at);
        calls.emplace_back(id, memtrack::LineNumberInfo::line_number(at));
      }
      cpu_us_.emplace_back(memtrack::Callstack::from_vec(std::move(calls)), us);
    }
  }
}

memtrack::FunctionId ClusterStacks::function_of(const std::string& frame, uint32_t& line) {
  // "file:line (function)"; anything else (a frame that names no code) is
  // its own function in no file of the program's.
  std::string name = frame, file = "<worker>";
  size_t open = frame.rfind(" (");
  size_t colon = open == std::string::npos ? std::string::npos : frame.rfind(':', open);
  if (open != std::string::npos && colon != std::string::npos && frame.ends_with(')')) {
    uint32_t number = 0;
    auto [rest, error] = std::from_chars(frame.data() + colon + 1, frame.data() + open, number);
    if (error == std::errc() && rest == frame.data() + open) {
      file = frame.substr(0, colon);
      name = frame.substr(open + 2, frame.size() - open - 3);
      line = number;
    }
  }
  // The name's hash seeds the file's, and the shift frees the top byte for the tag. The line is
  // left out, so calls at different lines of one function share an id.
  const uint64_t id = WORKER_FUNCTION_TAG | (memtrack::hash_bytes(file.data(), file.size(),
                                                                   memtrack::hash_bytes(name.data(), name.size(), 0)) >>
                                             8);
  auto [entry, added] = functions_.try_emplace(id);
  if (added) {
    auto known = first_lines_.find({file, name});
    entry->second = {name, file, known == first_lines_.end() ? line : known->second};
  } else if (entry->second.first_line > line && line > 0 && !first_lines_.count({file, name})) {
    entry->second.first_line = line;  // unknown: the earliest line seen
  }
  return memtrack::FunctionId::of(id);
}

memtrack::FunctionLocation ClusterStacks::get_function_and_filename_and_display_filename(
    memtrack::FunctionId id) const {
  auto found = functions_.find(id.as_u64());
  if (found == functions_.end()) return job_.get_function_and_filename_and_display_filename(id);
  return {found->second.name, found->second.file, found->second.file};
}

// Also 0 for a worker's frame with neither a line number nor a table row.
uint32_t ClusterStacks::first_line(memtrack::FunctionId id) const {
  auto found = functions_.find(id.as_u64());
  return found == functions_.end() ? 0 : found->second.first_line;
}

}  // namespace corvelant::report
