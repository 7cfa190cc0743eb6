#pragma once

#include <string>
#include <string_view>

namespace memtrack::utf8 {

bool is_valid(std::string_view bytes);

// Replaces every invalid sequence with U+FFFD, never failing.
std::string lossy(std::string_view bytes);

}  // namespace memtrack::utf8
