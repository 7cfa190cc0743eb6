#include "src/performance/resident_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace corvelant::performance {
namespace {

TEST(ProportionalResident, TheFigureOfSmapsRollup) {
  EXPECT_EQ(pss_of_smaps_rollup("Rss:  100 kB\nPss:    42 kB\nPss_Anon: 7 kB\n"), 42u * 1024);
  EXPECT_EQ(pss_of_smaps_rollup("Rss: 100 kB\n"), std::nullopt);
  EXPECT_EQ(pss_of_smaps_rollup("Rss: 1 kB\nPss: kB\n"), std::nullopt);
}

// Memory freed between a reading's resident set and its proportional set
// leaves later estimates with less than nothing: a live process is read
// again rather than shown holding nothing.
TEST(ProportionalResident, AnEstimateOfNothingIsReadAgain) {
  ResidentReading stale{::getpid(), 1 << 20, uint64_t{1} << 40,
                        std::chrono::steady_clock::now() + std::chrono::hours(1)};
  EXPECT_GT(proportional_resident_bytes(stale), 0u);
  EXPECT_LT(stale.rss, uint64_t{1} << 40);  // taken afresh
}

}  // namespace
}  // namespace corvelant::performance
