/*
 * Runs a real ChildProcessManager on a socket in a scratch directory and connects fake children to
 * it from the same process. Tracking commands flow from a child through the manager into a channel
 * whose receiving end the fixture holds, while performance samples are collected by calling a
 * cycle on the manager. Connections come and go in the background, so tests wait for the expected
 * child count before relying on it. The last test forks to connect as a different user.
 */
#include "src/ipc/parent/child_process_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "src/ipc/messages.h"
#include "src/ipc/socket_path.h"
#include "src/ipc/transport/framed_socket.h"
#include "tests/support/fake_child.h"

namespace corvelant::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SocketPath, TrailingSlashMakesNoDifference) {
  EXPECT_EQ(socket_path("/tmp/.tmpABC"), "/tmp/.tmpABC/memory.sock");
  EXPECT_EQ(socket_path("/tmp/.tmpABC/"), "/tmp/.tmpABC/memory.sock");
}

using test_support::FakeChild;

performance::ProcessPerformanceSample sample_of(uint64_t pid) {
  performance::ProcessPerformanceSample sample;
  sample.process.value = pid;
  return sample;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel test processes and the counter separates tests within one,
    // so no two managers share a socket.
    directory_ = fs::temp_directory_path() / ("corvelant-ipc-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(counter_++));
    fs::create_directories(directory_);
    auto [sender, receiver] = make_channel<memory::TrackingCommand>();
    commands_ = std::move(receiver);
    // The manager is given the directory with a trailing slash and the fake children without one;
    // both must arrive at the same socket path.
    manager_ = ChildProcessManager::run_ipc_parent(directory_.string() + "/", sender);
  }
  void TearDown() override {
    // The manager goes first, so its socket directory is not deleted while it is still running.
    manager_.reset();
    fs::remove_all(directory_);
  }
  void wait_for_children(size_t count) {
    // Polls for about ten seconds at most (5000 times 2 ms) and stops as soon as the count fits. A
    // failed assertion here returns only from this helper, not from the calling test.
    for (int i = 0; i < 5000 && manager_->connected_children() != count; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(manager_->connected_children(), count);
  }

  // Static because the framework builds a new fixture object for each test, which would restart an
  // ordinary member at zero.
  static inline int counter_ = 0;
  fs::path directory_;
  Receiver<memory::TrackingCommand> commands_;
  std::unique_ptr<ChildProcessManager> manager_;
};

TEST_F(ManagerTest, CommandsOfAChildArriveInOrderAndItsEntryGoesWithIt) {
  testing::internal::CaptureStderr();
  {
    // The child disconnects at the end of this block, right after sending. What it had already
    // sent must still be delivered, in order.
    FakeChild child(directory_.string());
    wait_for_children(1);
    child.send_command(memory::RemoveAllocationCommand{7, 1});
    child.send_command(memory::RemoveAllocationCommand{7, 2});
    child.send_command(memory::RemoveAllocationCommand{7, 3});
  }
  for (uint64_t expected = 1; expected <= 3; ++expected) {
    std::optional<memory::TrackingCommand> command;
    ASSERT_EQ(commands_.recv_timeout(2s, command), RecvStatus::Value);
    EXPECT_EQ(std::get<memory::RemoveAllocationCommand>(*command).address, expected);
  }
  wait_for_children(0);
  // An ordinary disconnect is not an error, so nothing may be printed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ManagerTest, ACycleTakesTheRepliesThatArriveByItsDeadline) {
  // With no children there is nobody to wait for and the result is empty.
  EXPECT_TRUE(manager_->run_command_in_children_blocking({}).empty());
  FakeChild fast(directory_.string()), slow(directory_.string());
  fast.serve(0ms, sample_of(100));
  // Far beyond the deadline, whatever the machine's speed.
  slow.serve(ChildProcessManager::REPLY_DEADLINE * 200, sample_of(200));
  wait_for_children(2);
  // The slow child has not answered even once, so there is no earlier memory figure to stand in
  // for it and it is left out.
  auto samples = manager_->run_command_in_children_blocking({});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].process.value, 100u);
  EXPECT_EQ(manager_->connected_children(), 2u);  // both stay
}

TEST_F(ManagerTest, AChildLateToAnswerStillHoldsTheMemoryItLastHad) {
  FakeChild child(directory_.string());
  performance::ProcessPerformanceSample answer = sample_of(200);
  answer.command = "answered";
  answer.resident_bytes = 5000;
  child.serve(0ms, answer);
  wait_for_children(1);
  bool answered = false;
  // A single cycle may miss even an immediate answer on a busy machine, so cycles repeat until one
  // succeeds. From then on the manager has a memory figure for this child.
  for (int i = 0; i < 5000 && !answered; ++i) answered = !manager_->run_command_in_children_blocking({}).empty();
  ASSERT_TRUE(answered);
  child.set_delay(ChildProcessManager::REPLY_DEADLINE * 200);
  // The child is now too late for the deadline, yet the cycle returns one sample, holding only its
  // process id and the 5000 bytes it last reported.
  auto samples = manager_->run_command_in_children_blocking({});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].process.value, 200u);
  EXPECT_EQ(samples[0].resident_bytes, 5000u);
  EXPECT_EQ(samples[0].command, "");  // nothing else is made up for it
  EXPECT_TRUE(samples[0].python_callstacks.empty());
}

TEST_F(ManagerTest, AChildThatLeavesBeforeAnyCycleIsRepresentedByItsFirstAnswerOnce) {
  {
    FakeChild brief(directory_.string());
    brief.serve(0ms, sample_of(300));
    wait_for_children(1);
    // Its answer to the request it got on connecting arrives in its own time.
    for (int i = 0; i < 5000 && brief.answered() == 0; ++i) std::this_thread::sleep_for(2ms);
  }
  // The child is gone before the first cycle is run, so its sample can only come from the answer
  // the manager kept.
  wait_for_children(0);
  std::vector<performance::ProcessPerformanceSample> samples;
  // The cycle that finds the kept answer uses it up, which is why the call after this loop must
  // return nothing.
  for (int i = 0; i < 5000 && samples.empty(); ++i) {
    samples = manager_->run_command_in_children_blocking({});
    if (samples.empty()) std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].process.value, 300u);
  EXPECT_TRUE(manager_->run_command_in_children_blocking({}).empty());
}

TEST_F(ManagerTest, AChildThatStopsReadingNeverHoldsUpACycleAndIsNoLongerAsked) {
  // Only live is told to serve. The other connects but never answers the requests sent to it.
  FakeChild stopped(directory_.string()), live(directory_.string());
  live.serve(0ms, sample_of(100));
  wait_for_children(2);
  // Enough cycles to fill the stopped child's socket many times over; each
  // must return (a hang fails the test through its own limit).
  auto cycles = std::async(std::launch::async, [&] {
    size_t answered = 0;
    for (unsigned i = 0; i < 2000; ++i) answered += manager_->run_command_in_children_blocking({}).size();
    return answered;
  });
  ASSERT_EQ(cycles.wait_for(120s), std::future_status::ready);
  EXPECT_GT(cycles.get(), 0u);
  EXPECT_EQ(manager_->connected_children(), 2u);  // its commands are still read
}

TEST_F(ManagerTest, AChildThatVanishesIsDroppedQuietly) {
  testing::internal::CaptureStderr();
  auto child = std::make_unique<FakeChild>(directory_.string());
  wait_for_children(1);
  child.reset();
  // The cycles start without waiting for the count to fall, so they may still find the vanished
  // child listed. Each must come back empty and print nothing.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(manager_->run_command_in_children_blocking({}).empty());
  wait_for_children(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ManagerTest, ADecodeErrorEndsOnlyThatChildsHandlerAndReleasesItsMemory) {
  FakeChild good(directory_.string()), bad(directory_.string());
  wait_for_children(2);
  testing::internal::CaptureStderr();
  // The first four bytes are the variant index in little-endian order; valid indexes are 0 to 7,
  // so decoding fails there.
  const uint8_t garbage[] = {9, 0, 0, 0, 1};  // variant index 9
  bad.send_raw(garbage);
  wait_for_children(1);
  // Sent only after the bad child has been dropped, so the channel must yield the release of its
  // memory first and address 42 second.
  good.send_command(memory::RemoveAllocationCommand{7, 42});
  std::optional<memory::TrackingCommand> command;
  ASSERT_EQ(commands_.recv_timeout(2s, command), RecvStatus::Value);
  // Both ends are this test process: its memory is released as one child goes.
  EXPECT_EQ(std::get<memory::ProcessGoneCommand>(*command).pid, static_cast<uint32_t>(::getpid()));
  ASSERT_EQ(commands_.recv_timeout(2s, command), RecvStatus::Value);
  EXPECT_EQ(std::get<memory::RemoveAllocationCommand>(*command).address, 42u);
  std::string printed = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(printed.rfind("=Corvelant= Error handling subprocess IPC in parent: Err(", 0), 0u) << printed;
  EXPECT_NE(printed.find("variant index 0 <= i < 8"), std::string::npos) << printed;
}

TEST_F(ManagerTest, MessagesNoChildSendsAreRefusedAndTheRestSpeakForThePeer) {
  FakeChild child(directory_.string());
  wait_for_children(1);
  const uint64_t absurd = 1ull << 63;
  child.send_command(memory::ResetCommand{});
  child.send_command(memory::AddAllocationCommand{1, {}, 0x1000, absurd});
  child.send_command(memory::AddMmapCommand{1, {}, 0x2000, absurd});
  // Whatever process id it claims, a child speaks for itself.
  child.send_command(memory::AddAllocationCommand{1, {}, 0x3000, 4096});
  std::optional<memory::TrackingCommand> command;
  // Commands of one child keep their order, so finding 0x3000 first proves that the reset and the
  // two requests of 2^63 bytes were dropped. The claimed process id 1 has been replaced by that of
  // the peer.
  ASSERT_EQ(commands_.recv_timeout(2s, command), RecvStatus::Value);
  const auto& allocation = std::get<memory::AddAllocationCommand>(*command);
  EXPECT_EQ(allocation.address, 0x3000u);
  EXPECT_EQ(allocation.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(manager_->connected_children(), 1u);  // refused, not disconnected
}

TEST_F(ManagerTest, ConnectionsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let the other user reach the socket at all: the private directory is
  // the first protection, the peer check the second.
  fs::permissions(directory_, fs::perms::all);
  fs::permissions(socket_path(directory_.string()), fs::perms::all);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, because after giving up root the process could no longer
    // change it. Exit status 2 means the switch failed, 1 that the connection was not closed, and
    // 0 that it was refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    FakeChild intruder(directory_.string());
    // The parent may close the connection before this write, so a failed send is as acceptable as
    // a successful one.
    try {
      intruder.send_command(memory::ResetCommand{});
    } catch (...) {
    }
    // With this limit a connection left open makes the read fail after five seconds and the child
    // exit with 1, instead of hanging the test. Leaving through _exit keeps the forked copy from
    // running the fixture's teardown.
    timeval limit{5, 0};
    ::setsockopt(intruder.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    // The parent closes the connection instead of serving it (with a reset
    // when our message was still unread).
    ssize_t n = ::recv(intruder.fd(), &byte, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::optional<memory::TrackingCommand> command;
  // A timeout here shows that nothing from the refused connection reached the channel.
  EXPECT_EQ(commands_.recv_timeout(300ms, command), RecvStatus::Timeout);
  EXPECT_EQ(manager_->connected_children(), 0u);
}

}  // namespace
}  // namespace corvelant::ipc
