#include "src/native/linetable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace corvelant {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "_") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The interpreter is the oracle: every instruction of every code object of a
// broad set of standard-library modules maps to the line CPython gives it.
TEST(LinetableOracle, AgreesWithTheInterpreterOnEveryInstruction) {
  std::string command = std::string(CORVELANT_PYTHON) + " " + CORVELANT_LINETABLE_ORACLE;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string all;
  char buf[1 << 16];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) all.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0);

  std::istringstream lines(all);
  std::string line;
  size_t code_objects = 0, offsets = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int32_t first_line;
    std::string hex, expected;
    fields >> first_line >> hex >> expected;
    Linetable table(from_hex(hex), first_line);
    std::istringstream per_offset(expected == "_" ? "" : expected);
    std::string want;
    int32_t offset = 0;
    std::optional<int32_t> last;
    while (std::getline(per_offset, want, ',')) {
      auto got = table.get_line_number(offset);
      ASSERT_TRUE(got) << "malformed? first line " << first_line << " offset " << offset;
      if (want != "-") {
        ASSERT_EQ(*got, std::stoi(want)) << "first line " << first_line << " offset " << offset;
        ++offsets;
      }
      last = got;
      offset += 2;
    }
    // Before the first instruction: the first entry's line; past the end:
    // the last entry's.
    EXPECT_EQ(table.get_line_number(-1000), table.get_line_number(0));
    if (last) EXPECT_EQ(table.get_line_number(offset + 1000), last);
    ++code_objects;
  }
  EXPECT_GT(code_objects, 1000u);
  EXPECT_GT(offsets, 100000u);
}

TEST(Linetable, HandWrittenTables) {
  // First byte of an entry: 0x80 | code << 3 | (code units - 1).
  struct Case {
    std::string name;
    std::string table;
    int32_t first_line;
    int32_t offset;
    std::optional<int32_t> expected;
  };
  std::vector<Case> cases = {
      {"empty table gives the first line", "", 7, 40, 7},
      // code 11 (one-line form, delta +1), 2 units, then code 12 (+2), 1 unit.
      {"inside first entry", std::string("\xD9\x00\x05\xE0\x01\x02", 6), 10, 2, 11},
      {"offset equal to an entry's end is the next entry", std::string("\xD9\x00\x05\xE0\x01\x02", 6), 10, 4, 13},
      // code 14 (long form): signed varint -3 (u = 7), three column varints.
      {"long form moves back", std::string("\xF0\x07\x00\x01\x02", 5), 10, 0, 7},
      // code 13 (no column): signed varint +4 (u = 8); then code 15 (no location).
      {"no-location entry keeps the line", std::string("\xE8\x08\xF8", 3), 1, 2, 5},
      {"varint cut off", std::string("\xE8\x48", 2), 1, 0, std::nullopt},
      {"twelve-byte varint", std::string("\xE8") + std::string(11, '\x40') + "\x01", 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Linetable(c.table, c.first_line).get_line_number(c.offset), c.expected) << c.name;
  }
}

TEST(ReadVarint, SixBitGroupsLeastSignificantFirst) {
  std::string bytes = "\x41\x02";  // 1 | 2 << 6
  size_t cursor = 0;
  EXPECT_EQ(read_varint(bytes, cursor), 129u);
  EXPECT_EQ(cursor, 2u);
  std::string eleven = std::string(10, '\x7F') + "\x0F";
  cursor = 0;
  EXPECT_TRUE(read_varint(eleven, cursor));
}

}  // namespace
}  // namespace corvelant
