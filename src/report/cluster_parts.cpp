/*
 * Turns what each cluster worker sent into a ClusterPart and then into pieces of the job's report.
 * cluster_part is the entry point: it shortens and cleans the texts, keeps the file names it knows
 * and parses the summary once. The other public functions read the resulting parts without
 * changing them. Folder names come from a part's index as well as its name, so cluster_summary and
 * add_cluster_files need the same parts in the same order for the links to lead to the files.
 */
#include "src/report/cluster_parts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "src/util/untrusted_json.h"

namespace corvelant::report {
namespace {

// Counted in bytes.
constexpr size_t MOST_TEXT = 256;
// Limits handed to the JSON parser: 64 << 10 is 65,536 bytes for a description, 64 << 20 is
// 67,108,864 for a summary.
constexpr size_t MOST_DESCRIPTION_BYTES = 64 << 10;
constexpr size_t MOST_SUMMARY_BYTES = 64 << 20;
// The files a part may hold; anything else is dropped.
constexpr std::array<std::string_view, 11> PART_FILES = {
    "index.html", "report-view.js", "summary.json", "peak-memory.prof", "performance.prof", "peak-memory.svg",
    "peak-memory-reversed.svg", "performance.svg", "performance-reversed.svg", "performance/timelines.json",
    "performance/timelines.js"};

// A missing key or a value that is not a string gives an empty text, so callers need no check of
// their own. "a;b" comes back as "a b".
std::string text_of(const nlohmann::json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return {};
  std::string text = it->get<std::string>();
  if (text.size() > MOST_TEXT) text.resize(MOST_TEXT);
  // Nothing that would split a folded stack or a line.
  for (char& c : text) {
    // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 text, would be
    // negative there and count as control characters.
    if (c == ';' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// Takes integers and fractions alike as a double; a missing key or another type gives `otherwise`.
double number_of(const nlohmann::json& object, const char* key, double otherwise = 0.0) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : otherwise;
}

// A name fit for a folder: letters, digits, dashes and underscores.
std::string folder_of(const ClusterPart& part, size_t index) {
  // The index in front keeps folders apart when names clean to the same text: "a.b" and "a b" as
  // the first two parts become "1-a_b" and "2-a_b".
  std::string folder;
  for (char c : part.name) folder += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return std::to_string(index + 1) + "-" + (folder.empty() ? "worker" : folder);
}

}  // namespace

ClusterPart cluster_part(const std::string& meta_json, std::map<std::string, std::string> files) {
  const auto parsed = untrusted_json::parse(meta_json, MOST_DESCRIPTION_BYTES);
  // A bad description rejects the whole part, while a bad summary below only leaves `summary` an
  // empty object.
  if (!parsed || !parsed->is_object()) throw std::invalid_argument("a cluster part's description is not a JSON object");
  const nlohmann::json& meta = *parsed;
  ClusterPart part;
  part.name = text_of(meta, "name");
  part.host = text_of(meta, "host");
  part.address = text_of(meta, "address");
  part.status = text_of(meta, "status");
  part.clock_offset_s = number_of(meta, "clock_offset_s", 0.0);
  // A negative start means unknown, and merge_cluster_timelines skips such a part.
  part.started_s = number_of(meta, "started", -1.0);
  for (auto& [name, content] : files) {
    if (std::find(PART_FILES.begin(), PART_FILES.end(), name) != PART_FILES.end()) {
      part.files.emplace(name, std::move(content));
    }
  }
  // The text stays in `files` after parsing, so add_cluster_files still writes it out.
  if (auto it = part.files.find("summary.json"); it != part.files.end()) {
    auto summary = untrusted_json::parse(it->second, MOST_SUMMARY_BYTES);
    if (summary && summary->is_object()) part.summary = std::move(*summary);
  }
  return part;
}

std::string worker_frame(const ClusterPart& part) {
  // Name and address have no semicolons left after text_of, so this stays a single frame in a
  // folded stack. Without a name the address stands in.
  return "Dask worker " + (part.name.empty() ? part.address : part.name) + (part.host.empty() ? "" : " on " + part.host);
}

std::vector<std::string> cluster_lines(const std::vector<ClusterPart>& parts, const std::string& file) {
  std::vector<std::string> lines;
  for (const ClusterPart& part : parts) {
    auto it = part.files.find(file);
    if (it == part.files.end()) continue;
    const std::string frame = worker_frame(part);
    // A view into the part's own text; each accepted line is copied when it is pushed.
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // "stack count", the count a whole number; the "no data" lines and
      // anything malformed are left out.
      size_t space = line.rfind(' ');
      // The last space is the separator because frames may hold spaces: "main (a.py:3) 12" has the
      // count 12.
      if (space == std::string_view::npos || space == 0) continue;
      uint64_t count = 0;
      auto [next, error] = std::from_chars(line.data() + space + 1, line.data() + line.size(), count);
      // The number must reach the end of the line, so "12x" is dropped, as is a count too large
      // for 64 bits.
      if (error != std::errc() || next != line.data() + line.size() || count == 0) continue;
      if (line.starts_with("No data available") || line.starts_with("No runtime data available")) continue;
      // For worker w1 on host h, "a;b 5" becomes "Dask worker w1 on h;a;b 5".
      lines.push_back(frame + ";" + std::string(line));
    }
  }
  return lines;
}

uint64_t cluster_peak_bytes(const std::vector<ClusterPart>& parts) {
  uint64_t total = 0;
  for (const ClusterPart& part : parts) {
    double peak = number_of(part.summary, "peak_bytes");
    // The bounds keep the cast within what uint64_t can hold; a part outside them adds nothing.
    if (peak > 0 && peak < 1e18) total += static_cast<uint64_t>(peak);
  }
  return total;
}

nlohmann::ordered_json cluster_summary(const std::vector<ClusterPart>& parts) {
  nlohmann::ordered_json workers = nlohmann::ordered_json::array();
  for (size_t i = 0; i < parts.size(); ++i) {
    const ClusterPart& part = parts[i];
    const nlohmann::json& summary = part.summary;
    nlohmann::ordered_json worker;
    worker["name"] = part.name;
    worker["host"] = part.host;
    worker["address"] = part.address;
    worker["status"] = part.status;
    worker["cpu_seconds"] = number_of(summary, "cpu_seconds");
    worker["wall_seconds"] = number_of(summary, "wall_seconds");
    worker["peak_bytes"] = static_cast<uint64_t>(std::clamp(number_of(summary, "peak_bytes"), 0.0, 1e18));
    worker["clock_offset_s"] = part.clock_offset_s;
    // An empty link marks a worker with no kept files, and render_report_page then leaves out its
    // figures.
    worker["report"] = part.files.empty() ? "" : "workers/" + folder_of(part, i) + "/index.html";
    // What the worker spent most in and held most on, from its own tables.
    auto tables = summary.find("tables");
    if (tables != summary.end() && tables->is_object()) {
      // Copies the first row, or gives an empty object when there is none. Rows are not compared,
      // so the table's own order decides which counts as the top one.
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

void add_cluster_files(const std::vector<ClusterPart>& parts, memtrack::OutputSink& sink) {
  for (size_t i = 0; i < parts.size(); ++i) {
    // Must build the same path as the "report" link in cluster_summary.
    const std::string folder = "workers/" + folder_of(parts[i], i) + "/";
    for (const auto& [name, content] : parts[i].files) sink.add_file(folder + name, content);
  }
}

}  // namespace corvelant::report
