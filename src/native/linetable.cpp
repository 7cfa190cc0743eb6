/*
 * Turns a bytecode offset into a source line by walking a location table from its start. Entries
 * carry line changes, not absolute lines, so every lookup adds them up from the first line. One
 * cursor is shared with the varint readers, and each step must consume its exact payload or the
 * next entry would be misread.
 */
#include "src/native/linetable.h"

#include <limits>

namespace corvelant {
namespace {

// The lowest bit is the sign and the rest the magnitude: 6 gives 3, 7 gives -3.
std::optional<int64_t> read_signed_varint(std::string_view bytes, size_t& cursor) {
  auto u = read_varint(bytes, cursor);
  if (!u) return std::nullopt;
  auto magnitude = static_cast<int64_t>(*u >> 1);
  return (*u & 1) ? -magnitude : magnitude;
}

// Moves the cursor past a fixed-size payload; fails only when the position
// itself would overflow (a payload cut off by the table's end just ends the
// walk at the next step).
bool skip(size_t& cursor, size_t n) {
  if (cursor > std::numeric_limits<size_t>::max() - n) return false;
  cursor += n;
  return true;
}

}  // namespace

// Low bits come first: bytes 65 and 2 give 1 + (2 << 6) = 129. Running out of bytes, or an
// eleventh byte that still asks for another, gives nullopt.
std::optional<uint64_t> read_varint(std::string_view bytes, size_t& cursor) {
  uint64_t value = 0;
  for (unsigned k = 0; k < 11; ++k) {
    if (cursor >= bytes.size()) return std::nullopt;
    auto c = static_cast<uint8_t>(bytes[cursor++]);
    value |= static_cast<uint64_t>(c & 63) << (6 * k);
    if ((c & 64) == 0) return value;
  }
  return std::nullopt;
}

std::optional<int32_t> Linetable::get_line_number(int32_t target) const {
  int64_t line = first_line_;
  int64_t start = 0;
  size_t cursor = 0;
  std::string_view table = table_;
  while (cursor < table.size()) {
    auto b = static_cast<uint8_t>(table[cursor++]);
    // The low three bits hold the length minus one in two-byte units, so 2 there covers 6 bytes.
    int64_t end = start + ((b & 7) + 1) * 2;
    if (end > std::numeric_limits<int32_t>::max()) return std::nullopt;
    unsigned code = (b >> 3) & 15;
    int64_t delta = 0;
    // Codes up to 9 leave the line as it was, and so does 15, which has no payload.
    if (code <= 9) {
      if (!skip(cursor, 1)) return std::nullopt;
    } else if (code <= 12) {
      if (!skip(cursor, 2)) return std::nullopt;
      delta = code - 10;
    } else if (code == 13) {
      auto d = read_signed_varint(table, cursor);
      if (!d) return std::nullopt;
      delta = *d;
    } else if (code == 14) {
      auto d = read_signed_varint(table, cursor);
      if (!d) return std::nullopt;
      delta = *d;
      for (int i = 0; i < 3; ++i) {
        if (!read_varint(table, cursor)) return std::nullopt;
      }
    }
    // Bounding the delta before adding it keeps the 64-bit sum from overflowing.
    if (delta > std::numeric_limits<int32_t>::max() || delta < std::numeric_limits<int32_t>::min()) {
      return std::nullopt;
    }
    line += delta;
    if (line > std::numeric_limits<int32_t>::max() || line < std::numeric_limits<int32_t>::min()) {
      return std::nullopt;
    }
    // Ranges are half open: with a first entry ending at 6, offset 5 belongs to it and offset 6 to
    // the next.
    if (end > target) return static_cast<int32_t>(line);
    start = end;
  }
  return static_cast<int32_t>(line);
}

}  // namespace corvelant
