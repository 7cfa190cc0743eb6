/*
 * Escapes text for XML one byte at a time; bytes from 0x80 up pass through unchanged, so UTF-8
 * sequences stay whole.
 */
#include "render/xml/escape.h"

namespace render::xml {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Without the cast, UTF-8 bytes would be negative where char is signed and would count as
        // control characters. Line breaks are replaced as well; only the tab is kept.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') out += "\xEF\xBF\xBD";
        else out += c;
    }
  }
}

}  // namespace render::xml
