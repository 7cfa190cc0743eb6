#pragma once

#include <string>
#include <string_view>

namespace memtrack {

// Replaces every occurrence of `from` (not empty) in `text` by `to`, in one
// pass: the SVG post-processing runs it over documents of many megabytes.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace memtrack
