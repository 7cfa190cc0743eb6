#pragma once

#include <string>
#include <string_view>

namespace render::xml {

// Appends `text` escaped for XML text and attribute values; control
// characters, which XML 1.0 does not allow, become U+FFFD.
void append_escaped(std::string& out, std::string_view text);

inline std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

}  // namespace render::xml
