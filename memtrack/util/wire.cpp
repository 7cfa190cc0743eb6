/*
 * Reads a length-prefixed string and rejects it unless it is valid UTF-8.
 */
#include "memtrack/util/wire.h"

#include "memtrack/util/utf8.h"

namespace memtrack::wire {

std::string Reader::text() {
  std::string s = bytes();
  if (!utf8::is_valid(s)) throw DecodeError("invalid utf-8 in text");
  return s;
}

}  // namespace memtrack::wire
