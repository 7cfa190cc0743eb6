#include "memtrack/util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace memtrack::utf8 {
namespace {

// A bad byte is found wherever it sits: inside the eight-byte ASCII runs,
// in the tail shorter than eight, or cutting a sequence short.
TEST(Utf8, ValidityAtEveryPosition) {
  const std::string ascii = "def f(x):\n    return x + 1  # plain\n";
  const std::string good[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const std::string bad[] = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\x80", "\xF4\x90\x80\x80"};
  for (size_t at = 0; at <= ascii.size(); ++at) {
    for (const auto& piece : good) {
      EXPECT_TRUE(is_valid(ascii.substr(0, at) + piece + ascii.substr(at))) << at;
    }
    for (const auto& piece : bad) {
      EXPECT_FALSE(is_valid(ascii.substr(0, at) + piece + ascii.substr(at))) << at;
    }
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_FALSE(is_valid(ascii + "\xE2\x82"));  // cut short at the very end
}

}  // namespace
}  // namespace memtrack::utf8
