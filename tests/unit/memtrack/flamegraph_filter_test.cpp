/*
 * Checks which callstacks are kept for a report and how folded lines are merged. The filter orders
 * pairs by count, largest first, and keeps them until their sum passes 99 % of the total, with at
 * least 100 if that many are nonzero and at most 10000. Keys are integers in input order, so the
 * expected order of ties can be read off them.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "memtrack/flamegraph/flamegraph.h"

namespace memtrack {
namespace {

using Pairs = std::vector<std::pair<int, uint64_t>>;

Pairs equal_counts(int n, uint64_t count) {
  Pairs pairs;
  for (int i = 0; i < n; ++i) pairs.emplace_back(i, count);
  return pairs;
}

uint64_t total_of(const Pairs& pairs) {
  // The start value is a uint64_t because accumulate sums in that type; a plain 0 would sum in
  // int.
  return std::accumulate(pairs.begin(), pairs.end(), uint64_t{0}, [](uint64_t s, auto& p) { return s + p.second; });
}

TEST(FilterToUsefulCallstacks, Rules) {
  struct Case {
    std::string name;
    Pairs input;
    size_t expected_count;
    std::vector<int> expected_first_keys;
  };
  // For 150 counts of 1 the bound is 148.5: 148 pairs are not above it, 149 are. In the last case
  // the first pair alone passes 99 %, yet 99 more are kept to reach 100.
  std::vector<Case> cases = {
      {"fewer than 100 are all kept, largest first", {{0, 9}, {1, 60}, {2, 1}, {3, 30}}, 4, {1, 3, 0, 2}},
      {"zeros never appear, even among the first 100", {{0, 0}, {1, 5}, {2, 0}}, 1, {1}},
      {"the pair crossing 99% is kept: 150 x 1 keeps 149", equal_counts(150, 1), 149, {0, 1, 2}},
      {"equal counts keep ascending input order, capped at 10000", equal_counts(20000, 7), 10000, {0, 1, 2}},
      {"at least 100 even when a few carry the bulk",
       [] {
         Pairs p = {{0, 1000000}};
         for (int i = 1; i <= 300; ++i) p.emplace_back(i, 1);
         return p;
       }(),
       100, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    auto kept = filter_to_useful_callstacks(c.input, total_of(c.input));
    EXPECT_EQ(kept.size(), c.expected_count) << c.name;
    for (size_t i = 0; i < c.expected_first_keys.size() && i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].first, c.expected_first_keys[i]) << c.name << " at " << i;
    }
  }
  // 20000 equal stacks: exactly the lowest 10000 ids.
  auto kept = filter_to_useful_callstacks(equal_counts(20000, 7), 140000);
  EXPECT_EQ(kept.back().first, 9999);
}

TEST(FilterToUsefulCallstacks, KeepsAddingUntilTheBulkIsCovered) {
  // 300 stacks: the first 100 carry only half; more are added until > 99%.
  Pairs pairs;
  for (int i = 0; i < 300; ++i) pairs.emplace_back(i, i < 100 ? 30 : 15);
  uint64_t total = total_of(pairs);  // 3000 + 3000
  auto kept = filter_to_useful_callstacks(pairs, total);
  // 99% of 6000 is 5940: 100 * 30 + 196 * 15 = 5940 is not above it, 197 is.
  EXPECT_EQ(kept.size(), 297u);
}

TEST(FoldedFile, SameStackTextIsOneLineLargestFirst) {
  // Stacks that differ only in what printing drops arrive as equal text.
  std::vector<std::string> lines = {"a.py:1 (f);a.py:2 (g) 5", "a.py:1 (f) 7", "a.py:1 (f);a.py:2 (g) 4",
                                    "b.py:3 (h) 18446744073709551615", "b.py:3 (h) 1"};
  // 5 + 4 merge to 9 and so sort ahead of 7; the sum past the largest 64-bit value stays at that
  // value instead of wrapping to 0.
  EXPECT_EQ(folded_file(lines), "b.py:3 (h) 18446744073709551615\na.py:1 (f);a.py:2 (g) 9\na.py:1 (f) 7");
  EXPECT_EQ(folded_file({}), "");
}

}  // namespace
}  // namespace memtrack
