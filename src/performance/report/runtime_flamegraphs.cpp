/*
 * Turns per-stack counts into folded text and draws two flame graphs from it, one of them
 * reversed. Each stack that passes the filter yields two lines differing in one flag: the plain
 * list becomes the text file, the annotated list feeds both graphs. Lines from elsewhere join both
 * lists.
 */
#include <limits>

#include "src/performance/report/dump_profile.h"
#include "src/performance/report/status_frames.h"
#include "src/util/error.h"

namespace corvelant::performance {
namespace {

constexpr const char* NO_RUNTIME_DATA_LINE = "No runtime data available, perhaps the job was too short-lived 1";
constexpr const char* ORDER_HAS_NO_MEANING = "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";

}  // namespace

// The folded lines count microseconds: each thread's time, split by state
// as the kernel counted it, under the call stack it was sampled in.
void dump_flamegraphs(const CallstackCounts& counts, const PrintContext& print) {
  std::vector<std::string> plain, annotated;
  const bool others = print.other_runtime_lines && !print.other_runtime_lines->empty();
  if (counts.empty() && !others) {
    // The trailing 1 is the line's count in the folded format, so the placeholder goes through the
    // same writing and drawing as real data.
    plain = annotated = {NO_RUNTIME_DATA_LINE};
  } else {
    // The keys are pointers into counts, which must stay unchanged until the loop below ends.
    std::vector<std::pair<const CallstackStatusKey*, uint64_t>> pairs;
    uint64_t total = 0;
    for (const auto& [key, count] : counts) {
      pairs.emplace_back(&key, count);
      // The sum saturates: with total 5 below the maximum, a count of 10 gives the maximum instead
      // of wrapping to 4.
      total = count > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + count;
    }
    memtrack::FrameTexts texts;
    for (const auto& [key, count] : memtrack::filter_to_useful_callstacks(std::move(pairs), total)) {
      memtrack::Callstack cleaned = print.cleaner.cleanup(*key->callstack);
      std::string_view frame = status_frame(key->status);
      plain.push_back(memtrack::folded_line(cleaned, count, false, print.functions, print.lines, frame, &texts));
      annotated.push_back(memtrack::folded_line(cleaned, count, true, print.functions, print.lines, frame, &texts));
    }
    // Added after the filter, so these lines are neither dropped by it nor part of total.
    if (others) {
      plain.insert(plain.end(), print.other_runtime_lines->begin(), print.other_runtime_lines->end());
      annotated.insert(annotated.end(), print.other_runtime_lines->begin(), print.other_runtime_lines->end());
    }
  }
  // Stored before drawing, so a FlamegraphError below comes after the text was handed over.
  print.sink.add_file("performance.prof", memtrack::folded_file(plain));
  std::string normal, reversed;
  try {
    normal = memtrack::get_flamegraph(annotated, false, "Runtime flamegraph", ORDER_HAS_NO_MEANING, "s", true);
    reversed = memtrack::get_flamegraph(annotated, true, "Runtime flamegraph", ORDER_HAS_NO_MEANING, "s", true);
  } catch (const memtrack::FlamegraphError& e) {
    throw Error(e.what());
  }
  // The text file is what matters most; a graph that cannot be stored is
  // left out.
  try {
    print.sink.add_file("performance.svg", normal);
  } catch (const std::exception&) {
  }
  try {
    print.sink.add_file("performance-reversed.svg", reversed);
  } catch (const std::exception&) {
  }
}

}  // namespace corvelant::performance
