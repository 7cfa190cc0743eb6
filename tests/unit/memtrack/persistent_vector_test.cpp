/*
 * Applies random pushes and updates to a persistent vector and a std::vector side by side, copying
 * both now and then, and compares every copy at the end. Later writes to the original must not
 * show in an earlier copy.
 */
#include "memtrack/util/persistent_vector.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace memtrack {
namespace {

TEST(PersistentVector, CopiesAreIndependentSnapshots) {
  PersistentVector<uint64_t, 2> v;  // narrow chunks: deep trees in a small test
  std::vector<uint64_t> model;
  std::vector<std::pair<PersistentVector<uint64_t, 2>, std::vector<uint64_t>>> snapshots;
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    if (model.empty() || rng() % 3 == 0) {
      v.push_back(i);
      model.push_back(i);
    } else {
      size_t at = rng() % model.size();
      v.update(at, [](uint64_t x) { return x + 1; });
      ++model[at];
    }
    if (rng() % 50 == 0) snapshots.emplace_back(v, model);
  }
  for (auto& [snapshot, expected] : snapshots) {
    ASSERT_EQ(snapshot.size(), expected.size());
    std::vector<uint64_t> seen;
    snapshot.for_each([&](size_t index, uint64_t value) {
      // Indices must arrive in order and without gaps, because seen grows by one per call.
      EXPECT_EQ(index, seen.size());
      seen.push_back(value);
    });
    EXPECT_EQ(seen, expected);
  }
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(v.get(i), model[i]);
}

}  // namespace
}  // namespace memtrack
