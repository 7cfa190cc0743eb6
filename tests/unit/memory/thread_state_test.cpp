#include "src/memory/thread_state/thread_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvelant::memory {
namespace {

// Each test runs on a fresh thread so it starts from the initial word.
template <typename F>
void on_fresh_thread(F body) {
  std::thread(body).join();
}

TEST(ThreadState, SamplingTakesTheRequestThatReachesOneMebibyte) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    EXPECT_EQ(should_sample_allocation(1048575), 0u);
    EXPECT_EQ(should_sample_allocation(1), 1048576u);
    // Pending bytes start again from zero.
    EXPECT_EQ(should_sample_allocation(1048575), 0u);
    EXPECT_EQ(should_sample_allocation(10), 1048585u);
    EXPECT_EQ(should_sample_allocation(10485760), 10485760u);
  });
}

TEST(ThreadState, GuardsSuspendCountingAndNest) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    EXPECT_EQ(should_sample_allocation(1000), 0u);
    {
      NoTracking outer;
      EXPECT_FALSE(should_track());
      EXPECT_EQ(should_sample_allocation(10 << 20), 0u);
      {
        NoTracking inner;
        EXPECT_FALSE(should_track());
      }
      EXPECT_FALSE(should_track());  // one guard still held
    }
    EXPECT_TRUE(should_track());
    // The guarded request neither counted nor reset the pending bytes.
    EXPECT_EQ(should_sample_allocation(1048576 - 1000), 1048576u);
  });
}

TEST(ThreadState, UntrackedThreadsStayUntracked) {
  on_fresh_thread([] {
    EXPECT_EQ(thread_state_word(), 0u);
    {
      NoTracking guard;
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
    for (int i = 0; i < 70000; ++i) increment_prevent_tracking_counter();
    EXPECT_EQ(thread_state_word() >> 16 & 0xFFFF, 0xFFFFu);
    reinitialize_THREAD_STATE();
    EXPECT_EQ(thread_state_word(), 0u);
    enable_tracking_on_thread_start();
    EXPECT_TRUE(should_track());
  });
}

}  // namespace
}  // namespace corvelant::memory
