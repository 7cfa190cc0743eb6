/*
 * Builds the JSON document behind the timelines. Thread samples are merged into spans that refer
 * to stacks by index; the stacks refer to frames and the frames to functions, so repeated data is
 * stored once. Native pools get one series of counts per status. Both are grouped under their
 * process, and the memory series, extended with per-process peaks, is attached last. The tables
 * fill up while the threads are walked, so they are copied into the document only afterwards.
 */
#include "src/performance/report/timeline_data.h"

#include <cmath>
#include <tuple>
#include <unordered_map>

#include "memtrack/util/utf8.h"
#include "src/performance/report/headings.h"
#include "src/performance/report/memory_data.h"
#include "src/report/code_kind.h"

namespace corvelant::performance {
namespace {

using Json = nlohmann::ordered_json;

// Milliseconds to a tenth.
double ms(uint64_t us) { return std::round(static_cast<double>(us) / 100.0) / 10.0; }

// A path without a slash is returned whole.
std::string basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const char* kind_name(report::CodeKind kind) {
  switch (kind) {
    case report::CodeKind::User: return "user";
    case report::CodeKind::StandardLibrary: return "stdlib";
    case report::CodeKind::Package: return "library";
    case report::CodeKind::Profiler: return "profiler";
  }
  // A value outside the known kinds is treated as a package's code.
  return "library";
}

// Functions, frames and stacks, each once, as indexes into tables.
class Tables {
 public:
  // Keeps a reference to print, which must outlive the tables.
  explicit Tables(const PrintContext& print) : print_(print) {}

  // The index of the cleaned stack; memoised by the raw stack's identity.
  size_t stack_of(const std::shared_ptr<const memtrack::Callstack>& raw) {
    // Samples that share one raw stack object skip the cleaning and the lookups below.
    if (auto it = by_raw_.find(raw.get()); it != by_raw_.end()) return it->second;
    memtrack::Callstack cleaned = print_.cleaner.cleanup(*raw);
    std::vector<size_t> frames;
    for (const auto& call : cleaned.calls()) {
      // The import machinery's frames say nothing the module's own do not.
      auto where = print_.functions.get_function_and_filename_and_display_filename(call.function);
      if (where.filename.starts_with("<frozen importlib.")) continue;
      frames.push_back(frame_of(call));
    }
    // Different raw stacks can clean up to the same frames; they then share one index. The new
    // index is the table's size before the push, which is where the entry lands.
    auto [it, inserted] = stack_index_.try_emplace(frames, stacks_.size());
    if (inserted) stacks_.push_back(frames);
    by_raw_.emplace(raw.get(), it->second);
    // While this reference is held, the raw stack's address cannot be reused by another stack,
    // which would make by_raw_ return the wrong index.
    kept_.push_back(raw);
    return it->second;
  }

  Json functions() const { return functions_; }
  Json frames() const { return frames_; }
  Json stacks() const {
    Json list = Json::array();
    for (const auto& stack : stacks_) list.push_back(stack);
    return list;
  }
  // Counts the frames left after the import machinery's were dropped, so it can be 0.
  size_t depth_of(size_t stack) const { return stacks_[stack].size(); }

 private:
  size_t function_of(memtrack::FunctionId id) {
    // functions_ and filenames_ grow together, so one index serves both.
    auto [it, inserted] = function_index_.try_emplace(id.as_u64(), functions_.size());
    if (inserted) {
      auto where = print_.functions.get_function_and_filename_and_display_filename(id);
      functions_.push_back({{"name", std::string(where.function)},
                            {"file", basename(where.display_filename)},
                            {"path", std::string(where.display_filename)},
                            {"kind", kind_name(report::code_kind(where.filename))}});
      filenames_.emplace_back(where.filename);
    }
    return it->second;
  }

  // A frame is a function and a line: two calls from different lines of one function are two
  // frames, while the same line in another stack reuses its entry.
  size_t frame_of(const memtrack::CallSiteId& call) {
    size_t function = function_of(call.function);
    uint32_t line = call.line_number.get_line_number();
    auto [it, inserted] = frame_index_.try_emplace({function, line}, frames_.size());
    if (inserted) {
      std::string source;
      if (line > 0) {
        if (auto text = print_.lines.get_source_line(filenames_[function], line)) source = *text;
      }
      size_t start = source.find_first_not_of(" \t");
      size_t end = source.find_last_not_of(" \t\r\n");
      // A blank line has no first character to keep; checking start first avoids a substr beyond
      // the end, which would throw.
      source = start == std::string::npos ? "" : source.substr(start, end - start + 1);
      // Source files can hold bytes that are not valid UTF-8, so the text is converted before it
      // enters the document.
      frames_.push_back(Json::array({function, line, memtrack::utf8::lossy(source)}));
    }
    return it->second;
  }

  const PrintContext& print_;
  std::unordered_map<uint64_t, size_t> function_index_;
  std::vector<std::string> filenames_;
  std::map<std::pair<size_t, uint32_t>, size_t> frame_index_;
  std::map<std::vector<size_t>, size_t> stack_index_;
  std::vector<std::vector<size_t>> stacks_;
  std::unordered_map<const memtrack::Callstack*, size_t> by_raw_;
  std::vector<std::shared_ptr<const memtrack::Callstack>> kept_;  // keeps the identities above valid
  Json functions_ = Json::array();
  Json frames_ = Json::array();
};

struct ProcessEntry {
  Json threads = Json::array();
  Json pools = Json::array();
};

}  // namespace

Json timeline_document(const TimelineInputs& in, const PrintContext& print) {
  Tables tables(print);
  std::vector<std::pair<ProcessUid, ProcessEntry>> processes;
  // Finds a process's entry or appends one, so processes appear in the order first met. The
  // reference is good only until the next call, as an append may move the entries.
  auto entry_of = [&](ProcessUid process) -> ProcessEntry& {
    for (auto& [p, entry] : processes) {
      if (p == process) return entry;
    }
    return processes.emplace_back(process, ProcessEntry{}).second;
  };

  // Point i lasts from bounds[i] to bounds[i + 1], so n points need n + 1 bounds; the loop below
  // stops early if there are fewer.
  const std::vector<uint64_t> bounds = in.threads.point_boundaries_us();
  for (const auto& [key, points] : in.threads.data) {
    Json spans = Json::array();
    size_t depth = 0;
    // A run of points with the same state and stack is one span.
    std::optional<std::tuple<uint64_t, uint64_t, int, size_t>> open;
    // Ends the current run, if there is one. Times stay in microseconds until here, so rounding
    // does not disturb the comparison of bounds.
    auto close = [&] {
      if (!open) return;
      auto [start, end, state, stack] = *open;
      spans.push_back(Json::array({ms(start), ms(end), state, stack}));
      open.reset();
    };
    for (size_t i = 0; i < points.size() && i + 1 < bounds.size(); ++i) {
      const auto* sampled = std::get_if<Sampled>(&points[i]);
      // A point without a sample ends the run and leaves a gap in the row.
      if (!sampled) {
        close();
        continue;
      }
      size_t stack = tables.stack_of(sampled->callstack);
      depth = std::max(depth, tables.depth_of(stack));
      int state = static_cast<int>(sampled->status);
      // Extends the run only if it also ends where this point begins. With bounds 0, 10,000,
      // 20,000 and 30,000 us and states A, A, B on one stack, the spans are 0 to 10,000 extended
      // to 20,000, then 20,000 to 30,000.
      if (open && std::get<2>(*open) == state && std::get<3>(*open) == stack && std::get<1>(*open) == bounds[i]) {
        std::get<1>(*open) = bounds[i + 1];
      } else {
        close();
        open.emplace(bounds[i], bounds[i + 1], state, stack);
      }
    }
    // The last run has no following point to end it.
    close();
    // A thread that was never sampled gets no row, and does not by itself create a process entry.
    if (spans.empty()) continue;
    Json thread;
    thread["tid"] = key.second.value;
    thread["title"] = thread_heading(key, in.labels);
    thread["main"] = key.second.value == key.first.value;
    thread["max_depth"] = depth;
    thread["spans"] = std::move(spans);
    entry_of(key.first).threads.push_back(std::move(thread));
  }

  Json times = Json::array();
  for (const auto& t : in.natives.times) times.push_back(ms(t.center_us()));
  for (const auto& [key, points] : in.natives.data) {
    Json counts = Json::array();
    float most = 0, sum = 0;
    for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
      Json series = Json::array();
      for (const auto& point : points) {
        // Only the written value is rounded to hundredths; the sums use the exact counts, so a
        // tiny but real count does not make a pool look empty.
        series.push_back(std::round(point[s] * 100.0f) / 100.0f);
        sum += point[s];
      }
      counts.push_back(std::move(series));
    }
    for (const auto& point : points) {
      float total = 0;
      for (float c : point) total += c;
      // The highest total at one point, not the sum of each status's own maximum, which may fall
      // at different moments.
      most = std::max(most, total);
    }
    if (sum == 0) continue;  // a library whose threads never showed
    auto cpu = in.native_cpu_us.find(key);
    Json pool;
    pool["library"] = shared_library_name(key.second, print.functions);
    pool["cpu_seconds"] = cpu == in.native_cpu_us.end() ? 0.0 : static_cast<double>(cpu->second) / 1e6;
    // Rounded up, so an average of 2.3 threads reports 3.
    pool["max_threads"] = static_cast<uint32_t>(std::ceil(most));
    pool["counts"] = std::move(counts);
    entry_of(key.first).pools.push_back(std::move(pool));
  }

  Json document;
  document["duration_ms"] = ms(in.duration_us);
  document["point_ms"] = ms(in.threads.typical_point_us());
  Json states = Json::array();
  // The position of a name here is the state number used in the spans and the position of its
  // series in a pool's counts.
  for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) states.push_back(std::string(display_text(static_cast<ThreadStatus>(s))));
  document["states"] = std::move(states);
  document["functions"] = tables.functions();
  document["frames"] = tables.frames();
  document["stacks"] = tables.stacks();
  document["pool_times_ms"] = std::move(times);
  Json list = Json::array();
  // Processes with threads come first, followed by those that have only pools.
  for (auto& [process, entry] : processes) {
    Json p;
    p["pid"] = process.value;
    p["title"] = process_heading(process, in.labels);
    p["threads"] = std::move(entry.threads);
    p["pools"] = std::move(entry.pools);
    list.push_back(std::move(p));
  }
  document["processes"] = std::move(list);
  // The series arrives as text and is parsed back, so it becomes part of this document and not a
  // quoted string; without points it is null.
  Json memory = has_memory_chart(in.memory) ? Json::parse(memory_series_json(in.memory, in.duration_us)) : Json(nullptr);
  if (!memory.is_null()) {
    for (auto& [pid, series] : memory["processes"].items()) {
      auto peak = in.process_peaks.find(static_cast<uint32_t>(std::stoul(pid)));
      // A process with no recorded peak gets 0.
      series["peak_bytes"] = peak == in.process_peaks.end() ? 0 : peak->second;
    }
  }
  document["memory"] = std::move(memory);
  return document;
}

}  // namespace corvelant::performance
