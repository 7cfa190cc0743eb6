/*
 * Builds the result in a second string and swaps it in, so replacements are never searched again
 * and no match shifts the remaining text.
 */
#include "memtrack/util/replace_all.h"

namespace memtrack {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t found; (found = text.find(from, start)) != std::string::npos; start = found + from.size()) {
    out.append(text, start, found - start);
    out.append(to);
  }
  out.append(text, start, std::string::npos);
  text.swap(out);
}

}  // namespace memtrack
