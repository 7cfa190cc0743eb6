/*
 * Routes the profiler's log records through spdlog loggers, one per target, into a shared sink
 * that writes with messages::say. setup_logging publishes a single ProcessLogger through an atomic
 * pointer; until then enabled returns false and log drops its record. A target's level is worked
 * out from the directive text when its logger is first needed, then cached with it. The map of
 * loggers and the sink have separate mutexes, and both are held across a fork.
 */
#include "src/diagnostics/logging.h"

#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "src/diagnostics/failure.h"
#include "src/diagnostics/messages.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/util/env.h"

namespace corvelant::logging {
namespace {

// Names match exactly and in lower case. An unknown name gives nullopt, which makes
// level_for_target skip that directive rather than fail.
std::optional<Level> parse_level(std::string_view name) {
  if (name == "trace") return Level::Trace;
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn" || name == "warning") return Level::Warn;
  if (name == "error" || name == "err" || name == "critical") return Level::Error;
  if (name == "off") return Level::Off;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::warn;
}

// Records go where the profiler's messages go, one write each.
class MessageSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Exposes the mutex that base_sink holds while it writes, so the fork handlers can take it from
  // outside.
  std::mutex& lock() { return mutex_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(record, formatted);
    messages::say(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}
};

// A prefix counts only at a "::" boundary: "corvelant" covers "corvelant::job" (14 characters
// against 9, with "::" at index 9) but not "corvelantx::job". The size test also keeps substr
// within the target.
bool covers(std::string_view directive_target, std::string_view target) {
  if (target == directive_target) return true;
  return target.size() > directive_target.size() + 1 && target.starts_with(directive_target) &&
         target.substr(directive_target.size(), 2) == "::";
}

// The installed logger: its directives, one shared sink, and a spdlog logger
// per target made on first use.
struct ProcessLogger {
  std::string directives;
  std::shared_ptr<MessageSink> sink;
  std::mutex loggers_mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  // The returned reference stays valid after the lock is released, because entries are never
  // erased and the map holds a shared_ptr to each logger. Callers therefore write to the sink
  // without holding loggers_mutex.
  spdlog::logger& for_target(std::string_view target) {
    std::lock_guard lock(loggers_mutex);
    auto it = loggers.find(target);
    if (it == loggers.end()) {
      auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
      // The level is fixed here for the logger's lifetime, so the directive list is parsed once
      // per target and not once per record.
      logger->set_level(to_spdlog(level_for_target(directives, target)));
      it = loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return *it->second;
  }
};

// Never destroyed: detached threads may log while the process exits.
std::atomic<ProcessLogger*> installed{nullptr};

// A fork must not leave the child with a logger lock held by a thread that
// no longer exists: hold both locks across fork and release them on both
// sides.
void lock_for_fork() {
  if (ProcessLogger* logger = installed.load()) {
    logger->loggers_mutex.lock();
    logger->sink->lock().lock();
  }
}
void unlock_after_fork() {
  if (ProcessLogger* logger = installed.load()) {
    // Released in the reverse of the order in which lock_for_fork took them.
    logger->sink->lock().unlock();
    logger->loggers_mutex.unlock();
  }
}

}  // namespace

// The longest covering name wins, wherever it stands in the list. With
// "info,corvelant=debug,corvelant::job=error", the target "corvelant::job" gets error,
// "corvelant::ipc" gets debug, and a target outside "corvelant" stays at warn because the bare
// "info" is skipped.
Level level_for_target(std::string_view directives, std::string_view target) {
  Level level = Level::Warn;
  size_t best = 0;
  bool matched = false;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view item = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;  // the root's level is forced to warn
    std::string_view name = item.substr(0, eq);
    auto parsed = parse_level(item.substr(eq + 1));
    if (!parsed || !covers(name, target)) continue;
    // With names of equal length the later directive wins, so "corvelant=debug,corvelant=info"
    // gives info.
    if (!matched || name.size() >= best) {
      level = *parsed;
      best = name.size();
      matched = true;
    }
  }
  return level;
}

void setup_logging() {
  memory::NoTracking guard;
  auto logger = std::make_unique<ProcessLogger>();
  logger->directives = env::get("SPDLOG_LEVEL").value_or("");
  logger->sink = std::make_shared<MessageSink>();
  ProcessLogger* expected = nullptr;
  // The exchange lets exactly one caller install its logger. A later caller throws while its
  // unique_ptr still owns the unused one, which is then freed.
  if (!installed.compare_exchange_strong(expected, logger.get())) {
    internal_failure("attempted to set a logger after the logging system was already initialized");
  }
  // Ownership is given up only after the pointer is published; from here the logger lives as long
  // as the process.
  logger.release();
  // Only the installing call gets this far, so the handlers are registered once. A second
  // registration would lock the same mutexes twice in one fork.
  pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
}

bool enabled(Level level, std::string_view target) {
  ProcessLogger* logger = installed.load();
  if (!logger || level == Level::Off) return false;
  return logger->for_target(target).should_log(to_spdlog(level));
}

void log(Level level, std::string_view target, std::string_view message) {
  ProcessLogger* logger = installed.load();
  if (!logger) return;
  memory::NoTracking guard;
  try {
    logger->for_target(target).log(to_spdlog(level), message);
  } catch (...) {
    // Logging must never fail into the caller.
  }
}

}  // namespace corvelant::logging
