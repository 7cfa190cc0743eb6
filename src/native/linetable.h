#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memtrack/util/wire.h"

namespace corvelant {

// A copy of a code object's CPython 3.11 location table and its first line,
// enough to turn a bytecode offset into a line number long after the code
// object is gone. Built on the allocating thread, read on the state thread.
class Linetable {
 public:
  Linetable() = default;
  Linetable(std::string table, int32_t first_line) : table_(std::move(table)), first_line_(first_line) {}

  // The line of the instruction at byte offset `offset`; nullopt when the
  // table is malformed. Negative offsets give the first entry's line,
  // offsets past the end the last entry's.
  std::optional<int32_t> get_line_number(int32_t offset) const;

  const std::string& table() const { return table_; }
  int32_t first_line() const { return first_line_; }

  void encode(memtrack::wire::Writer& w) const {
    w.bytes(table_);
    w.i32(first_line_);
  }
  static Linetable decode(memtrack::wire::Reader& r) {
    std::string table = r.bytes();
    return Linetable(std::move(table), r.i32());
  }

  friend bool operator==(const Linetable&, const Linetable&) = default;

 private:
  std::string table_;
  int32_t first_line_ = 0;
};

// An unsigned varint of the location table (6 value bits per byte, bit 6
// says another byte follows, at most 11 bytes), advancing `cursor`.
std::optional<uint64_t> read_varint(std::string_view bytes, size_t& cursor);

}  // namespace corvelant
