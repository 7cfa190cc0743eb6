#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/function_locations.h"
#include "memtrack/util/hashing.h"
#include "render/flamegraph/options.h"

// Counts per call stack (bytes of memory, samples of runtime) turned into
// folded-stack text and SVG flame graphs.
namespace memtrack {

class FlamegraphError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Normalises a call stack before it is printed (cuts launcher frames, turns
// bytecode offsets into lines).
class CallstackCleaner {
 public:
  virtual ~CallstackCleaner() = default;
  virtual Callstack cleanup(const Callstack& callstack) const = 0;
};

inline constexpr size_t MIN_USEFUL_CALLSTACKS = 100;
inline constexpr size_t MAX_USEFUL_CALLSTACKS = 10000;

// Keeps the call stacks worth drawing: zeros dropped, largest first (stable
// for equal counts), at least the 100 largest, then more until they carry
// over 99% of the total, never more than 10000.
template <typename Key>
std::vector<std::pair<Key, uint64_t>> filter_to_useful_callstacks(std::vector<std::pair<Key, uint64_t>> pairs,
                                                                  uint64_t total) {
  std::erase_if(pairs, [](const auto& p) { return p.second == 0; });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const uint64_t bulk = total / 100 * 99 + total % 100 * 99 / 100;  // total * 99 / 100 without overflow
  uint64_t running = 0;
  bool bulk_reached = false;
  size_t taken = 0;
  for (const auto& pair : pairs) {
    if (taken >= MAX_USEFUL_CALLSTACKS) break;
    if (bulk_reached && taken >= MIN_USEFUL_CALLSTACKS) break;
    running += pair.second;
    bulk_reached = running > bulk;
    ++taken;
  }
  pairs.resize(taken);
  return pairs;
}

// What the allocation tracker hands the report: counts per call stack, a
// snapshot of function names, and the cleaner.
class FlamegraphCallstacks {
 public:
  FlamegraphCallstacks(HashMap<Callstack, uint64_t> data, std::unique_ptr<ReadFunctionLocations> functions,
                       const CallstackCleaner& cleaner)
      : data_(std::move(data)), functions_(std::move(functions)), cleaner_(cleaner) {}

  bool empty() const { return data_.empty(); }
  const HashMap<Callstack, uint64_t>& data() const { return data_; }

  // One folded line per entry, in map order.
  std::vector<std::string> to_lines(bool to_be_post_processed, const LineCacher& line_cacher) const;

 private:
  HashMap<Callstack, uint64_t> data_;
  std::unique_ptr<ReadFunctionLocations> functions_;
  const CallstackCleaner& cleaner_;
};

// The folded line of one cleaned call stack and its count; `texts` keeps
// the frames made for the next stacks.
std::string folded_line(const Callstack& cleaned, uint64_t count, bool to_be_post_processed,
                        const ReadFunctionLocations& functions, const LineCacher& line_cacher,
                        std::string_view suffix_frame = {}, FrameTexts* texts = nullptr);

// The folded-stack file of `lines`: one line per distinct stack text (call
// stacks that differ only in what printing drops, such as bytecode offsets
// within a line, are merged, their counts added), the largest first.
std::string folded_file(const std::vector<std::string>& lines);

// A flame graph in the system's fixed style (inverted, monospace 16, frames
// of 22 pixels, nothing narrower than 0.2% drawn, colour diffusion).
std::string get_flamegraph(const std::vector<std::string>& lines, bool reversed, const std::string& title,
                           const std::string& subtitle, const std::string& count_name, bool to_be_post_processed);

// Renders with the given options; with post-processing, puts the subtitle
// in place of its placeholder and undoes the escapes of annotated lines.
std::string get_flamegraph_with_options(const std::vector<std::string>& lines, bool to_be_post_processed,
                                        const render::flamegraph::Options& options,
                                        const std::optional<std::string>& subtitle);

inline constexpr const char* SUBTITLE_PLACEHOLDER = "__ZEM-SUBTITLE-HERE__";

}  // namespace memtrack
