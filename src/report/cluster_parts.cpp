#include "src/report/cluster_parts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace corvelant::report {
namespace {

constexpr size_t MOST_TEXT = 256;
// The files a part may hold; anything else is dropped.
constexpr std::array<std::string_view, 11> PART_FILES = {
    "index.html", "report-view.js", "summary.json", "peak-memory.prof", "performance.prof", "peak-memory.svg",
    "peak-memory-reversed.svg", "performance.svg", "performance-reversed.svg", "performance/timelines.json",
    "performance/timelines.js"};

std::string text_of(const nlohmann::json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return {};
  std::string text = it->get<std::string>();
  if (text.size() > MOST_TEXT) text.resize(MOST_TEXT);
  // Nothing that would split a folded stack or a line.
  for (char& c : text) {
    if (c == ';' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

double number_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string worker_frame(const ClusterPart& part) {
  std::string name = text_of(part.meta, "name"), host = text_of(part.meta, "host");
  return "Dask worker " + (name.empty() ? text_of(part.meta, "address") : name) + (host.empty() ? "" : " on " + host);
}

// A name fit for a folder: letters, digits, dots, dashes and underscores.
std::string folder_of(const ClusterPart& part, size_t index) {
  std::string name = text_of(part.meta, "name");
  std::string folder;
  for (char c : name) folder += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return std::to_string(index + 1) + "-" + (folder.empty() ? "worker" : folder);
}

nlohmann::json summary_of(const ClusterPart& part) {
  auto it = part.files.find("summary.json");
  if (it == part.files.end()) return nlohmann::json::object();
  nlohmann::json summary = nlohmann::json::parse(it->second, nullptr, false);
  return summary.is_object() ? summary : nlohmann::json::object();
}

bool has_data(const ClusterPart& part) { return !part.files.empty(); }

}  // namespace

ClusterPart cluster_part(const std::string& meta_json, std::map<std::string, std::string> files) {
  ClusterPart part;
  part.meta = nlohmann::json::parse(meta_json, nullptr, false);
  if (!part.meta.is_object()) throw std::invalid_argument("a cluster part's description is not a JSON object");
  for (auto& [name, content] : files) {
    if (std::find(PART_FILES.begin(), PART_FILES.end(), name) != PART_FILES.end()) {
      part.files.emplace(name, std::move(content));
    }
  }
  return part;
}

std::vector<std::string> cluster_lines(const std::vector<ClusterPart>& parts, const std::string& file) {
  std::vector<std::string> lines;
  for (const ClusterPart& part : parts) {
    auto it = part.files.find(file);
    if (it == part.files.end()) continue;
    const std::string frame = worker_frame(part);
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // "stack count", the count a whole number; the "no data" lines and
      // anything malformed are left out.
      size_t space = line.rfind(' ');
      if (space == std::string_view::npos || space == 0) continue;
      uint64_t count = 0;
      auto [next, error] = std::from_chars(line.data() + space + 1, line.data() + line.size(), count);
      if (error != std::errc() || next != line.data() + line.size() || count == 0) continue;
      if (line.starts_with("No data available") || line.starts_with("No runtime data available")) continue;
      lines.push_back(frame + ";" + std::string(line));
    }
  }
  return lines;
}

uint64_t cluster_peak_bytes(const std::vector<ClusterPart>& parts) {
  uint64_t total = 0;
  for (const ClusterPart& part : parts) {
    double peak = number_of(summary_of(part), "peak_bytes");
    if (peak > 0 && peak < 1e18) total += static_cast<uint64_t>(peak);
  }
  return total;
}

nlohmann::ordered_json cluster_summary(const std::vector<ClusterPart>& parts) {
  nlohmann::ordered_json workers = nlohmann::ordered_json::array();
  for (size_t i = 0; i < parts.size(); ++i) {
    const ClusterPart& part = parts[i];
    nlohmann::json summary = summary_of(part);
    nlohmann::ordered_json worker;
    worker["name"] = text_of(part.meta, "name");
    worker["host"] = text_of(part.meta, "host");
    worker["address"] = text_of(part.meta, "address");
    worker["status"] = text_of(part.meta, "status");
    worker["cpu_seconds"] = number_of(summary, "cpu_seconds");
    worker["wall_seconds"] = number_of(summary, "wall_seconds");
    worker["peak_bytes"] = static_cast<uint64_t>(std::clamp(number_of(summary, "peak_bytes"), 0.0, 1e18));
    auto offset = part.meta.find("clock_offset_s");
    worker["clock_offset_s"] = offset != part.meta.end() && offset->is_number() ? offset->get<double>() : 0.0;
    worker["report"] = has_data(part) ? "workers/" + folder_of(part, i) + "/index.html" : "";
    // What the worker spent most in and held most on, from its own tables.
    auto tables = summary.find("tables");
    if (tables != summary.end() && tables->is_object()) {
      auto first = [&](const char* key) -> nlohmann::json {
        auto rows = tables->find(key);
        return rows != tables->end() && rows->is_array() && !rows->empty() && rows->front().is_object()
                   ? rows->front()
                   : nlohmann::json::object();
      };
      nlohmann::json function = first("functions"), line = first("lines");
      std::string file = text_of(function, "file");
      if (!function.empty()) {
        worker["top_function"] = text_of(function, "function") + " (" + file.substr(file.rfind('/') + 1) + ":" +
                                 std::to_string(static_cast<int64_t>(number_of(function, "line"))) + ")";
        worker["top_function_seconds"] = number_of(function, "seconds");
      }
      file = text_of(line, "file");
      if (!line.empty()) {
        worker["top_line"] = file.substr(file.rfind('/') + 1) + ":" +
                             std::to_string(static_cast<int64_t>(number_of(line, "line"))) + " (" +
                             text_of(line, "function") + ")";
        worker["top_line_bytes"] = static_cast<uint64_t>(std::clamp(number_of(line, "bytes"), 0.0, 1e18));
      }
    }
    workers.push_back(std::move(worker));
  }
  return workers;
}

namespace {

using Json = nlohmann::ordered_json;

// The worker's value at each of the job's points: the worker's latest point
// at or before it, none before the worker's first or after its last.
struct Resampled {
  size_t first = 0;
  std::vector<uint64_t> tracked, resident;
};

Resampled resample(const Json& job_times, const Json& times, const Json& tracked, const Json& resident,
                   size_t first_point, double shift_ms) {
  Resampled out;
  bool started = false;
  for (size_t i = 0; i < job_times.size(); ++i) {
    const double at = job_times[i].get<double>() - shift_ms;
    // The last of the worker's points (from first_point on) at or before `at`.
    size_t found = SIZE_MAX;
    for (size_t k = 0; k < tracked.size() && first_point + k < times.size(); ++k) {
      if (times[first_point + k].get<double>() <= at) found = k;
    }
    const bool inside = found != SIZE_MAX && first_point + tracked.size() <= times.size() &&
                        at <= times[first_point + tracked.size() - 1].get<double>() + 1000;
    if (!inside) {
      if (started) break;
      continue;
    }
    if (!started) {
      out.first = i;
      started = true;
    }
    out.tracked.push_back(tracked[found].get<uint64_t>());
    out.resident.push_back(found < resident.size() ? resident[found].get<uint64_t>() : 0);
  }
  return out;
}

void merge_one(Json& document, const ClusterPart& part, size_t index, double job_started_s) {
  auto file = part.files.find("performance/timelines.json");
  if (file == part.files.end()) return;
  Json worker = Json::parse(file->second);
  auto started = part.meta.find("started");
  auto offset = part.meta.find("clock_offset_s");
  if (started == part.meta.end() || !started->is_number()) return;
  const double offset_s = offset != part.meta.end() && offset->is_number() ? offset->get<double>() : 0.0;
  const double shift_ms = (started->get<double>() - offset_s - job_started_s) * 1000.0;
  const std::string frame = worker_frame(part);

  // Functions, frames and stacks are tables shared by every thread: the
  // worker's go after the job's, and its references move with them.
  Json& functions = document["functions"];
  Json& frames = document["frames"];
  Json& stacks = document["stacks"];
  const size_t function_base = functions.size(), frame_base = frames.size(), stack_base = stacks.size();
  for (const auto& f : worker.at("functions")) functions.push_back(f);
  for (auto f : worker.at("frames")) {
    f.at(0) = f.at(0).get<size_t>() + function_base;
    frames.push_back(std::move(f));
  }
  for (const auto& stack : worker.at("stacks")) {
    Json moved = Json::array();
    for (const auto& f : stack) moved.push_back(f.get<size_t>() + frame_base);
    stacks.push_back(std::move(moved));
  }
  double end_ms = document.value("duration_ms", 0.0);
  for (auto process : worker.at("processes")) {
    const std::string pid = std::to_string(process.at("pid").get<int64_t>());
    // Process ids of other machines may be the job's own: the key says whose.
    process["pid"] = text_of(part.meta, "name") + "/" + pid;
    process["title"] = "Process " + pid + ": " + frame;
    // Native pools are counted on the worker's own points: they stay in its report.
    process["pools"] = Json::array();
    for (auto& thread : process.at("threads")) {
      for (auto& span : thread.at("spans")) {
        span.at(0) = span.at(0).get<double>() + shift_ms;
        span.at(1) = span.at(1).get<double>() + shift_ms;
        span.at(3) = span.at(3).get<size_t>() + stack_base;
        end_ms = std::max(end_ms, span.at(1).get<double>());
      }
    }
    document["processes"].push_back(std::move(process));
  }
  document["duration_ms"] = end_ms;

  // Memory: each of the worker's processes on the job's points, and into
  // the totals.
  Json& memory = document["memory"];
  const Json& theirs = worker.at("memory");
  if (!memory.is_object() || !memory.contains("times_ms") || !theirs.is_object() || !theirs.contains("times_ms")) {
    return;
  }
  for (const auto& [pid, series] : theirs.at("processes").items()) {
    Resampled values = resample(memory.at("times_ms"), theirs.at("times_ms"), series.at("tracked_bytes"),
                                series.at("resident_bytes"), series.at("first_point").get<size_t>(), shift_ms);
    if (values.tracked.empty()) continue;
    for (size_t k = 0; k < values.tracked.size(); ++k) {
      Json& total = memory["tracked_bytes"][values.first + k];
      total = total.get<uint64_t>() + values.tracked[k];
      Json& resident = memory["resident_bytes"][values.first + k];
      resident = resident.get<uint64_t>() + values.resident[k];
    }
    memory["processes"][text_of(part.meta, "name") + "/" + pid] = {
        {"first_point", values.first},
        {"tracked_bytes", values.tracked},
        {"resident_bytes", values.resident},
        {"peak_bytes", series.value("peak_bytes", uint64_t{0})}};
  }
  (void)index;
}

}  // namespace

uint64_t merge_cluster_timelines(nlohmann::ordered_json& document, const std::vector<ClusterPart>& parts,
                                 double job_started_s) {
  bool merged = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A part that does not hold together is left to its own report.
    Json before = document;
    try {
      merge_one(document, parts[i], i, job_started_s);
      merged = true;
    } catch (const nlohmann::json::exception&) {
      document = std::move(before);
    }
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

void add_cluster_files(const std::vector<ClusterPart>& parts, memtrack::OutputSink& sink) {
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string folder = "workers/" + folder_of(parts[i], i) + "/";
    for (const auto& [name, content] : parts[i].files) sink.add_file(folder + name, content);
  }
}

}  // namespace corvelant::report
