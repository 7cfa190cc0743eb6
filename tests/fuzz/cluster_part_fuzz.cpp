// Feeds arbitrary cluster parts, as any worker of a Dask cluster could send
// them, to the reading and merging of parts: a description, summary.json,
// timelines.json and performance.prof, separated by "\n--part--\n". No input
// may crash the program, and whatever is merged must refer only to what the
// merged document holds: the report page follows every reference.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/report/cluster_parts.h"
#include "src/report/cluster_timelines.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view SEPARATOR = "\n--part--\n";

std::vector<std::string> sections(std::string_view input) {
  std::vector<std::string> out;
  while (out.size() < 3) {
    size_t at = input.find(SEPARATOR);
    if (at == std::string_view::npos) break;
    out.emplace_back(input.substr(0, at));
    input.remove_prefix(at + SEPARATOR.size());
  }
  out.emplace_back(input);
  out.resize(4);
  return out;
}

// The program's own timelines, into which the worker's go.
Json job_document() {
  return Json::parse(R"({"duration_ms": 100.0, "point_ms": 47.0, "states": ["CPU"],
    "functions": [{"name": "<module>", "file": "job.py", "path": "/job.py", "kind": "user"}],
    "frames": [[0, 1, ""]], "stacks": [[0]],
    "processes": [{"pid": 1, "title": "Process 1", "threads": [{"tid": 1, "spans": [[0.0, 47.0, 0, 0]]}],
                   "pools": []}],
    "memory": {"times_ms": [0, 47, 94], "tracked_bytes": [0, 10, 20], "resident_bytes": [5, 15, 25],
               "processes": {}, "peak": {"bytes": 20, "at_ms": 94}}})");
}

void check_references(const Json& document) {
  const size_t functions = document.at("functions").size(), frames = document.at("frames").size(),
               stacks = document.at("stacks").size();
  for (const auto& frame : document.at("frames")) {
    if (frame.at(0).get<size_t>() >= functions) std::abort();
  }
  for (const auto& stack : document.at("stacks")) {
    for (const auto& frame : stack) {
      if (frame.get<size_t>() >= frames) std::abort();
    }
  }
  for (const auto& process : document.at("processes")) {
    for (const auto& thread : process.at("threads")) {
      for (const auto& span : thread.at("spans")) {
        if (span.at(3).get<size_t>() >= stacks) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvelant::report;
  const std::vector<std::string> input = sections(std::string_view(reinterpret_cast<const char*>(data), size));
  std::map<std::string, std::string> files = {
      {"summary.json", input[1]}, {"performance/timelines.json", input[2]}, {"performance.prof", input[3]}};
  std::vector<ClusterPart> parts;
  try {
    parts.push_back(cluster_part(input[0], files));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  Json document = job_document();
  merge_cluster_timelines(document, parts, 0.0);
  check_references(document);
  cluster_summary(parts);
  cluster_lines(parts, "performance.prof");
  return 0;
}
