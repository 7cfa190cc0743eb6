#include "src/util/own_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace corvelant {
namespace {

// GIVEN one of our sockets, WHEN the program closes its number and opens a
// file of its own under it, THEN the descriptor reads as lost, and neither a
// use nor our closing touches the program's file.
TEST(OwnFd, ANumberTheProgramReusedIsNeverTouched) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  auto ours = std::make_unique<OwnFd>(pair[0]);
  const int number = ours->number();
  EXPECT_EQ(ours->get(), number);
  EXPECT_GE(number, 3);
  EXPECT_TRUE(::fcntl(number, F_GETFD) & FD_CLOEXEC);

  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(::dup2(::fileno(file), number), number);  // what closerange and open() amount to
  EXPECT_EQ(ours->get(), -1);
  ours.reset();
  EXPECT_EQ(::fcntl(number, F_GETFD), 0) << "the program's descriptor was closed";
  ::close(number);
  std::fclose(file);
}

TEST(OwnFd, OursIsClosedWhenDroppedAndCountedWhileOpen) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  size_t before = own_fds::count();
  int number;
  {
    OwnFd ours(pair[0]);
    number = ours.number();
    EXPECT_EQ(own_fds::count(), before + 1);
  }
  EXPECT_EQ(own_fds::count(), before);
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);
  ::close(pair[1]);
}

}  // namespace
}  // namespace corvelant
