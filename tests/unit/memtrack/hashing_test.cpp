#include "memtrack/util/hashing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace memtrack {
namespace {

// Prints the iteration order of a map made with new_hashmap; run in a child
// process by the test below (it is skipped when run directly).
TEST(HashSeedChild, PrintOrder) {
  if (!std::getenv("CORVELANT_HASH_ORDER_CHILD")) GTEST_SKIP();
  auto map = new_hashmap<uint64_t, int>();
  for (uint64_t i = 0; i < 64; ++i) map.emplace(i * 7919, 0);
  for (const auto& [k, v] : map) std::printf("%lu,", static_cast<unsigned long>(k));
  std::printf("\n");
}

std::string order_in_child(const char* seed) {
  std::string command = "CORVELANT_HASH_ORDER_CHILD=1 ";
  command += seed ? std::string("PYTHONHASHSEED=") + seed + " " : "env -u PYTHONHASHSEED ";
  command += "/proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=HashSeedChild.PrintOrder 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  auto line = out.find('\n', out.find("[ RUN      ] HashSeedChild.PrintOrder"));
  if (line == std::string::npos) return "";
  return out.substr(line + 1, out.find('\n', line + 1) - line - 1);
}

TEST(NewHashmap, PythonHashSeedFixesIterationOrderAcrossRuns) {
  std::string a = order_in_child("1234");
  EXPECT_EQ(a, order_in_child("1234"));
  EXPECT_FALSE(a.empty());
  // Unseeded maps draw fresh keys; a different order is overwhelmingly likely.
  EXPECT_NE(order_in_child("random"), order_in_child("random"));
}

}  // namespace
}  // namespace memtrack
