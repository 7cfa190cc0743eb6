#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// The process logger.
//
// One logger per process, configured from spdlog's standard SPDLOG_LEVEL
// variable ("level,target=level,..."). Records carry a target, the module
// path of the code that logs ("corvelant::job"); a directive applies to its
// target and every target below it ("corvelant" covers "corvelant::job").
// Whatever the variable says for the root, the root level is warn.
namespace corvelant::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Builds and installs the process logger. A second call in one process is
// an internal failure.
void setup_logging();

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error, target)) log(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn, target)) log(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug, target)) log(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// Parses one SPDLOG_LEVEL-style directive list into the level of `target`
// (the root level is forced to warn). Exposed for tests.
Level level_for_target(std::string_view directives, std::string_view target);

}  // namespace corvelant::logging
