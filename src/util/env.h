#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvelant::env {

// The variable's value; a variable that is unset or not valid UTF-8 counts
// as unset.
std::optional<std::string> get(const char* name);
void set(const char* name, const std::string& value);
void remove(const char* name);

}  // namespace corvelant::env
