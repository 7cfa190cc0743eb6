#include "src/performance/resident_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "src/performance/page_sharing.h"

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
  ResidentReading stale{::getpid(), 1 << 20, uint64_t{1} << 40, std::chrono::steady_clock::now(),
                        std::chrono::hours(1), page_sharing_changes()};
  EXPECT_GT(proportional_resident_bytes(stale), 0u);
  EXPECT_LT(stale.rss, uint64_t{1} << 40);  // taken afresh
}

// A forked child takes half of the pages it shares with its parent without
// the parent's resident set moving: the fork says so, and the parent's
// reading is taken again at the shorter interval.
TEST(ProportionalResident, AForkSharesThePagesOutAnew) {
  map_page_sharing_counter();
  constexpr size_t SIZE = 64 << 20;
  void* block = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  std::memset(block, 1, SIZE);
  ResidentReading reading;
  const uint64_t alone = proportional_resident_bytes(reading);

  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    ::close(hold[1]);
    (void)!::read(hold[0], &byte, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(hold[0]);
  // Nothing said yet: the estimate stands.
  EXPECT_EQ(proportional_resident_bytes(reading), alone);

  note_page_sharing_changed();
  std::this_thread::sleep_until(reading.read_at + reading.cost * PSS_COST_FACTOR_AFTER_SHARING_CHANGED +
                                std::chrono::milliseconds(1));
  const uint64_t shared = proportional_resident_bytes(reading);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  ::munmap(block, SIZE);
  EXPECT_LT(shared, alone - SIZE / 4) << alone << " then " << shared;
}

}  // namespace
}  // namespace corvelant::performance
