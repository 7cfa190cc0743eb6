/*
 * Exercises the channel across threads and at its limits. Copies of a sender feed one receiver,
 * and the receiver sees the end once the last sender is gone and the queued values are taken;
 * closing the receiver makes sends fail from the other side.
 */
#include "src/util/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvelant {
namespace {

// Values from concurrent senders arrive complete and in each sender's order,
// however the receiver's batches fall; the end is seen once all are gone.
TEST(Channel, ConcurrentSendersInOrderThenClosed) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  constexpr int SENDERS = 4, VALUES = 20000;
  std::vector<std::thread> threads;
  for (int s = 0; s < SENDERS; ++s) {
    threads.emplace_back([s, copy = sender]() mutable {
      for (int i = 0; i < VALUES; ++i) {
        ASSERT_TRUE(copy.send({s, i}, i % 3 ? Sender<std::pair<int, int>>::Delivery::Batched
                                             : Sender<std::pair<int, int>>::Delivery::Prompt));
      }
    });
  }
  // The threads own their copies. Were the original kept, the receive loop below would wait
  // forever after the last value.
  sender.reset();
  std::vector<int> next(SENDERS, 0);
  int received = 0;
  while (auto value = receiver.recv()) {
    // next holds the value due from each sender, so a lost, repeated or reordered one fails at
    // once.
    ASSERT_EQ(value->second, next[value->first]++);
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, SENDERS * VALUES);
  bool closed = false;
  EXPECT_FALSE(receiver.try_recv(&closed));
  EXPECT_TRUE(closed);
}

TEST(Channel, TryRecvTimeoutCapacityAndGoneReceiver) {
  auto [sender, receiver] = make_channel<int>({.capacity = 2});
  // Starts as true to show that try_recv clears it on an open, empty channel.
  bool closed = true;
  EXPECT_FALSE(receiver.try_recv(&closed));
  EXPECT_FALSE(closed);
  std::optional<int> out;
  EXPECT_EQ(receiver.recv_timeout(std::chrono::milliseconds(1), out), RecvStatus::Timeout);
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(sender.send(2));
  EXPECT_FALSE(sender.send(3));  // full
  EXPECT_EQ(receiver.try_recv(&closed), 1);
  EXPECT_FALSE(closed);
  // 2 is already queued, so the five seconds are not waited out.
  EXPECT_EQ(receiver.recv_timeout(std::chrono::seconds(5), out), RecvStatus::Value);
  EXPECT_EQ(out, 2);
  receiver.close();
  EXPECT_FALSE(sender.send(4));
  EXPECT_TRUE(sender.is_closed());
}

}  // namespace
}  // namespace corvelant
