/*
 * Checks the per-thread word that decides which allocations are sampled, and the statistics of
 * that choice. A tracked thread counts requested bytes down to a random point;
 * should_sample_allocation returns 0 for a request that is not sampled and otherwise the number of
 * bytes it stands for. The word keeps the countdown in its upper 32 bits and the number of held
 * guards in the 16 bits below. Each test body runs on a new thread, since tracking has to be
 * enabled per thread.
 */
#include "src/memory/thread_state/thread_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace corvelant::memory {
namespace {

// Each test runs on a fresh thread so it starts from the initial word.
template <typename F>
void on_fresh_thread(F body) {
  // Joining at once keeps bodies from overlapping and lets them capture the test's local variables
  // by reference.
  std::thread(body).join();
}

uint64_t countdown() { return thread_state_word() >> 32; }

TEST(ThreadState, LargeRequestsAreRecordedExactlyAndLeaveTheCountdownAlone) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    should_sample_allocation(1);  // draws the thread's first point
    const uint64_t before = countdown();
    EXPECT_GT(before, 0u);
    EXPECT_LE(before, SAMPLING_THRESHOLD);
    // From the threshold upwards a request is always recorded and stands for exactly its own size.
    EXPECT_EQ(should_sample_allocation(SAMPLING_THRESHOLD), SAMPLING_THRESHOLD);
    EXPECT_EQ(should_sample_allocation(10 << 20), 10u << 20);
    EXPECT_EQ(countdown(), before);
  });
}

TEST(ThreadState, EstimatesAreUnbiasedWhateverTheAllocationPattern) {
  // Repeating patterns used to lock onto one of their requests. Each
  // position of a pattern that requests enough to be estimated at all must be
  // estimated at the bytes it requested, and the whole always.
  struct Case {
    std::vector<uint64_t> pattern;
  };
  for (const Case& c : {Case{{600, 1000}}, Case{{1000, 600}}, Case{{4096}}, Case{{100, 300, 700}},
                        Case{{64, 64, 64, 200000}}, Case{{1 << 19, 24}}}) {
    on_fresh_thread([&] {
      enable_tracking_on_thread_start();
      std::vector<double> estimated(c.pattern.size()), requested(c.pattern.size());
      uint64_t total = 0;
      // The pattern repeats until 12 GiB have been requested, which gives thousands of sample
      // points at the mean of 1024 KiB used in the shrinking test.
      for (size_t i = 0; total < (uint64_t{12} << 30); i = (i + 1) % c.pattern.size()) {
        uint64_t size = c.pattern[i];
        estimated[i] += static_cast<double>(should_sample_allocation(size));
        requested[i] += static_cast<double>(size);
        total += size;
      }
      double all_estimated = 0, all_requested = 0;
      for (size_t i = 0; i < c.pattern.size(); ++i) {
        all_estimated += estimated[i];
        all_requested += requested[i];
        // Positions with less than 2 GiB are skipped because too few points fall on them. In the
        // pattern with 200000, each 64-byte request gets only about 4 MiB in total, or some four
        // points.
        if (requested[i] < double(uint64_t{2} << 30)) continue;
        EXPECT_NEAR(estimated[i] / requested[i], 1.0, 0.08) << "request " << i << " of size " << c.pattern[i];
      }
      EXPECT_NEAR(all_estimated / all_requested, 1.0, 0.05);
    });
  }
}

TEST(ThreadState, EveryThreadDrawsItsOwnFirstPoint) {
  std::vector<uint64_t> first_points;
  for (int t = 0; t < 300; ++t) {
    on_fresh_thread([&] {
      enable_tracking_on_thread_start();
      uint64_t bytes = 0;
      while (should_sample_allocation(256) == 0) bytes += 256;
      // The request that hits the point is not counted, so the figure is the distance already
      // covered, in steps of 256 bytes.
      first_points.push_back(bytes);
    });
  }
  std::sort(first_points.begin(), first_points.end());
  // unique moves the distinct values to the front, so the difference is their number. A few
  // threads may coincide because of the 256-byte steps.
  EXPECT_GT(std::unique(first_points.begin(), first_points.end()) - first_points.begin(), 250);
  double mean = 0;
  for (uint64_t b : first_points) mean += static_cast<double>(b) / 300;
  // Short threads that each allocate less than the mean are still sampled.
  EXPECT_LT(first_points.front(), SAMPLING_THRESHOLD / 10);
  EXPECT_NEAR(mean / SAMPLING_THRESHOLD, 1.0, 0.25);
}

TEST(ThreadState, ShrinkingASampledBlockKeepsItsPointWithTheRightChance) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    int kept_small = 0, kept_exact = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
      // A 512 KiB block is sampled with chance p512, about 0.393. Keeping it with chance p64 /
      // p512, about 0.154, leaves p64, about 0.061, just as if 64 KiB had been requested from the
      // start.
      kept_small += sample_survives_shrinking(512 << 10, 64 << 10);
      // A 32 MiB block was certain to be recorded, so here the chance to keep it is p64 itself.
      kept_exact += sample_survives_shrinking(32 << 20, 64 << 10);
      // Both sizes are above the threshold, where recording is certain, so the block always stays.
      EXPECT_TRUE(sample_survives_shrinking(64 << 20, 2 << 20));
    }
    // expm1 computes e^x - 1 accurately near zero; negated, it gives 1 - e^(-size/mean).
    double p64 = -std::expm1(-64.0 / 1024), p512 = -std::expm1(-512.0 / 1024);
    EXPECT_NEAR(kept_small / double(n), p64 / p512, 0.02);
    EXPECT_NEAR(kept_exact / double(n), p64, 0.01);
  });
  EXPECT_EQ(sample_weight(SAMPLING_THRESHOLD * 3), SAMPLING_THRESHOLD * 3);
  // One byte is hit with a chance of about 1 in SAMPLING_THRESHOLD, so a hit stands for about that
  // many bytes.
  EXPECT_NEAR(static_cast<double>(sample_weight(1)), static_cast<double>(SAMPLING_THRESHOLD), 1.0);
}

TEST(ThreadState, GuardsSuspendCountingAndNest) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    should_sample_allocation(1);  // draws the first point
    const uint64_t before = countdown();
    {
      NoTracking outer;
      EXPECT_FALSE(should_track());
      // Without a guard this request would be recorded exactly, so the zero comes from the guard
      // alone.
      EXPECT_EQ(should_sample_allocation(10 << 20), 0u);
      {
        NoTracking inner;
        EXPECT_FALSE(should_track());
      }
      EXPECT_FALSE(should_track());  // one guard still held
    }
    EXPECT_TRUE(should_track());
    // The guarded request neither counted nor moved the countdown.
    EXPECT_EQ(countdown(), before);
  });
}

TEST(ThreadState, UntrackedThreadsStayUntracked) {
  on_fresh_thread([] {
    EXPECT_EQ(thread_state_word(), 0u);
    {
      NoTracking guard;
      // On a thread that was never enabled a guard leaves the word untouched, so releasing it
      // cannot switch tracking on.
      EXPECT_EQ(thread_state_word(), 0u);
    }
    EXPECT_EQ(thread_state_word(), 0u);
    EXPECT_EQ(should_sample_allocation(100 << 20), 0u);
    EXPECT_FALSE(should_track());
  });
}

TEST(ThreadState, NestingSaturatesAndReinitializeForgetsEverything) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    // 70000 exceeds the 65535 that fit in the 16-bit guard count. It has to stop there, since a
    // carry would spill into the countdown above it.
    for (int i = 0; i < 70000; ++i) increment_prevent_tracking_counter();
    EXPECT_EQ(thread_state_word() >> 16 & 0xFFFF, 0xFFFFu);
    reinitialize_THREAD_STATE();
    EXPECT_EQ(thread_state_word(), 0u);
    // Resetting also forgets the guards that were never released, so enabling once is enough to
    // track again.
    enable_tracking_on_thread_start();
    EXPECT_TRUE(should_track());
  });
}

}  // namespace
}  // namespace corvelant::memory
