#include "src/report/cluster_timelines.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/util/untrusted_json.h"

namespace corvelant::report {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t MOST_TIMELINES_BYTES = size_t{512} << 20;

// A worker's index into one of its own tables, checked: the page follows it.
size_t index_below(const Json& value, size_t size) {
  const size_t index = value.get<size_t>();
  if (index >= size) throw std::out_of_range("a cluster part refers past its own tables");
  return index;
}

// One of a worker's processes' memory, on the job's points from `first` on.
struct WorkerMemory {
  std::string key;
  size_t first = 0;
  std::vector<uint64_t> tracked, resident;
  uint64_t peak = 0;
};

// What a worker adds to the document, read and checked in full before any
// of it goes in.
struct WorkerTimelines {
  Json functions = Json::array(), frames = Json::array(), stacks = Json::array(), processes = Json::array();
  std::vector<WorkerMemory> memory;
  double end_ms = 0;
};

// The worker's values at each of the job's points: its latest point at or
// before it (both time lines only go forward), none before its first point
// nor more than a second after its last.
WorkerMemory resample(const Json& job_times, const Json& times, const Json& series, double shift_ms) {
  WorkerMemory out;
  const Json& tracked = series.at("tracked_bytes");
  const Json& resident = series.at("resident_bytes");
  const size_t first = series.at("first_point").get<size_t>();
  const size_t count = std::min(tracked.size(), times.size() > first ? times.size() - first : 0);
  if (count == 0) return out;
  const double last_ms = times.at(first + count - 1).get<double>();
  size_t k = 0;
  bool started = false;
  for (size_t i = 0; i < job_times.size(); ++i) {
    const double at = job_times[i].get<double>() - shift_ms;
    if (at < times.at(first).get<double>()) continue;
    if (at > last_ms + 1000) break;
    while (k + 1 < count && times.at(first + k + 1).get<double>() <= at) ++k;
    if (!started) out.first = i, started = true;
    out.tracked.push_back(tracked.at(k).get<uint64_t>());
    out.resident.push_back(k < resident.size() ? resident.at(k).get<uint64_t>() : 0);
  }
  out.peak = series.value("peak_bytes", uint64_t{0});
  return out;
}

WorkerTimelines read_worker(const Json& document, const ClusterPart& part, double shift_ms) {
  const auto parsed = untrusted_json::parse<Json>(part.files.at("performance/timelines.json"), MOST_TIMELINES_BYTES);
  if (!parsed || !parsed->is_object()) throw std::out_of_range("a cluster part's timelines are not a document");
  const Json& worker = *parsed;
  const std::string frame = worker_frame(part);
  WorkerTimelines out;
  // Functions, frames and stacks are tables shared by every thread: the
  // worker's go after the job's, and its references move with them.
  const size_t function_base = document.at("functions").size(), frame_base = document.at("frames").size(),
               stack_base = document.at("stacks").size();
  out.functions = worker.at("functions");
  for (const auto& function : out.functions) {
    if (!function.is_object()) throw std::out_of_range("a cluster part's function is not an object");
  }
  const size_t functions = out.functions.size(), frames = worker.at("frames").size(),
               stacks = worker.at("stacks").size();
  for (Json f : worker.at("frames")) {
    f.at(0) = index_below(f.at(0), functions) + function_base;
    out.frames.push_back(std::move(f));
  }
  for (const auto& stack : worker.at("stacks")) {
    Json moved = Json::array();
    for (const auto& f : stack) moved.push_back(index_below(f, frames) + frame_base);
    out.stacks.push_back(std::move(moved));
  }
  for (Json process : worker.at("processes")) {
    const std::string pid = std::to_string(process.at("pid").get<int64_t>());
    // Process ids of other machines may be the job's own: the key says whose.
    process["pid"] = part.name + "/" + pid;
    process["title"] = "Process " + pid + ": " + frame;
    // Native pools are counted on the worker's own points: they stay in its report.
    process["pools"] = Json::array();
    for (auto& thread : process.at("threads")) {
      for (auto& span : thread.at("spans")) {
        span.at(0) = span.at(0).get<double>() + shift_ms;
        span.at(1) = span.at(1).get<double>() + shift_ms;
        span.at(3) = index_below(span.at(3), stacks) + stack_base;
        out.end_ms = std::max(out.end_ms, span.at(1).get<double>());
      }
    }
    out.processes.push_back(std::move(process));
  }
  const Json& memory = document.at("memory");
  const Json& theirs = worker.at("memory");
  if (memory.is_object() && memory.contains("times_ms") && theirs.is_object() && theirs.contains("times_ms")) {
    for (const auto& [pid, series] : theirs.at("processes").items()) {
      WorkerMemory values = resample(memory.at("times_ms"), theirs.at("times_ms"), series, shift_ms);
      values.key = part.name + "/" + pid;
      if (!values.tracked.empty()) out.memory.push_back(std::move(values));
    }
  }
  return out;
}

void add_worker(Json& document, WorkerTimelines worker) {
  for (auto& f : worker.functions) document["functions"].push_back(std::move(f));
  for (auto& f : worker.frames) document["frames"].push_back(std::move(f));
  for (auto& s : worker.stacks) document["stacks"].push_back(std::move(s));
  for (auto& p : worker.processes) document["processes"].push_back(std::move(p));
  document["duration_ms"] = std::max(document.value("duration_ms", 0.0), worker.end_ms);
  Json& memory = document["memory"];
  for (const WorkerMemory& series : worker.memory) {
    for (size_t k = 0; k < series.tracked.size(); ++k) {
      Json& tracked = memory["tracked_bytes"][series.first + k];
      tracked = tracked.get<uint64_t>() + series.tracked[k];
      Json& resident = memory["resident_bytes"][series.first + k];
      resident = resident.get<uint64_t>() + series.resident[k];
    }
    memory["processes"][series.key] = {{"first_point", series.first},
                                       {"tracked_bytes", series.tracked},
                                       {"resident_bytes", series.resident},
                                       {"peak_bytes", series.peak}};
  }
}

}  // namespace

uint64_t merge_cluster_timelines(nlohmann::ordered_json& document, const std::vector<ClusterPart>& parts,
                                 double job_started_s) {
  bool merged = false;
  for (const ClusterPart& part : parts) {
    if (part.started_s < 0 || !part.files.contains("performance/timelines.json")) continue;
    const double shift_ms = (part.started_s - part.clock_offset_s - job_started_s) * 1000.0;
    std::optional<WorkerTimelines> worker;
    try {
      worker = read_worker(document, part, shift_ms);
    } catch (const nlohmann::json::exception&) {
      continue;
    } catch (const std::out_of_range&) {
      continue;
    }
    add_worker(document, std::move(*worker));
    merged = true;
  }
  if (!merged || !document.contains("memory") || !document["memory"].contains("tracked_bytes")) return 0;
  // The cluster's peak: the highest total on the job's points.
  Json& memory = document["memory"];
  uint64_t peak = 0;
  size_t at = 0;
  for (size_t i = 0; i < memory["tracked_bytes"].size(); ++i) {
    uint64_t bytes = memory["tracked_bytes"][i].get<uint64_t>();
    if (bytes > peak) peak = bytes, at = i;
  }
  if (peak > 0 && (!memory["peak"].is_object() || memory["peak"].value("bytes", uint64_t{0}) < peak)) {
    memory["peak"] = {{"bytes", peak}, {"at_ms", memory["times_ms"][at]}};
  }
  return peak;
}

}  // namespace corvelant::report
