/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. Both public functions
 * share one sequence check, whose result says how far to advance, with 0 marking an invalid start.
 */
#include "memtrack/util/utf8.h"

#include <cstdint>
#include <cstring>

namespace memtrack::utf8 {
namespace {

// Length of the valid sequence starting at bytes[i], or 0 when invalid.
size_t valid_sequence_length(std::string_view bytes, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  uint8_t lead = at(i);
  if (lead < 0x80) return 1;
  size_t len;
  // Only the second byte's range depends on the lead: the raised lower bounds for 0xE0 and 0xF0
  // rule out overlong forms, and the lowered upper bound for 0xF4 keeps the value within U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > bytes.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
  for (size_t i = 0; i < bytes.size();) {
    // Source files are mostly ASCII: eight bytes at a time while they are.
    uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & HIGH_BITS) == 0) {
        i += sizeof word;
        continue;
      }
    }
    size_t len = valid_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t len = valid_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Advances a single byte, so a truncated sequence gives one replacement per byte: E2 82
      // before a letter becomes two U+FFFD, then the letter.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace memtrack::utf8
