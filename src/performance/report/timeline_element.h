#pragma once

#include <string>
#include <variant>
#include <vector>

namespace corvelant::performance {

// One entry of the report's timeline section.
struct ProcessHeader {
  std::string title;  // "Process {pid}: {command}"
};
struct ThreadTimeline {
  std::string title;     // "Thread {thread id}: {name}"
  std::string svg_path;  // "performance/thread-{N}.svg"
};
struct NativeThreadsTimeline {
  std::string title;     // "{library} threads"
  std::string svg_path;  // "performance/nativethreads-{N}.svg"
};
using TimelineHTMLElement = std::variant<ProcessHeader, ThreadTimeline, NativeThreadsTimeline>;

}  // namespace corvelant::performance
