#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvelant::env {

// The variable's value; a variable that is unset or not valid UTF-8 counts
// as unset.
std::optional<std::string> get(const char* name);
// The variable's bytes as they are (a path may be any byte string).
std::optional<std::string> get_bytes(const char* name);
// The variable's value with invalid UTF-8 sequences replaced (U+FFFD), for
// text that is only shown.
std::optional<std::string> get_lossy(const char* name);
void set(const char* name, const std::string& value);
void remove(const char* name);

}  // namespace corvelant::env
