/*
 * Reads, sets and removes environment variables through the C library, returning copies that later
 * changes to the environment do not touch.
 */
#include "src/util/env.h"

#include <cstdlib>

#include "memtrack/util/utf8.h"

namespace corvelant::env {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing gives an empty string, not nullopt.
  if (!value) return std::nullopt;
  std::string text(value);
  if (!memtrack::utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::string> get_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_lossy(const char* name) {
  auto value = get_bytes(name);
  if (!value) return std::nullopt;
  return memtrack::utf8::lossy(*value);
}

// The 1 makes setenv replace a value that is already there.
void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void remove(const char* name) { ::unsetenv(name); }

}  // namespace corvelant::env
