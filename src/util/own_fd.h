#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

// A descriptor of the profiler's own inside somebody else's process.
//
// The program owns the descriptor table: it may close any number (a daemon's
// closerange) and open a file of its own that gets the same number. So each
// of ours is moved out of the way to a high number, close-on-exec, and
// remembered by what it refers to; every use checks that the number still
// refers to it. Once it does not, it is lost for good: never read, written
// or closed again.
namespace corvelant {

class OwnFd {
 public:
  OwnFd() = default;
  // Adopts `fd` (a socket or another file with an inode of its own); -1, or
  // a descriptor that cannot be examined, gives an empty one.
  explicit OwnFd(int fd) noexcept;
  OwnFd(OwnFd&& other) noexcept;
  OwnFd& operator=(OwnFd&& other) noexcept;
  OwnFd(const OwnFd&) = delete;
  OwnFd& operator=(const OwnFd&) = delete;
  // Closes it, if it is still ours.
  ~OwnFd();

  // The number, while it still refers to what was adopted; -1 once lost.
  int get() const noexcept;
  // The number as adopted, for a poll set (check get() before any I/O).
  int number() const noexcept { return fd_; }
  bool empty() const noexcept { return fd_ < 0; }
  // Gives the number up without closing it.
  int release() noexcept;

 private:
  void reset() noexcept;

  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mutable std::atomic<bool> lost_{false};
};

// The descriptors of ours a forked child inherits. A child forked without
// exec closes them (those still ours) before it opens any of its own.
namespace own_fds {

size_t count() noexcept;
// Fork handlers: the registry is locked across fork.
void lock_for_fork() noexcept;
void unlock_in_parent() noexcept;
void close_inherited_in_child() noexcept;

}  // namespace own_fds
}  // namespace corvelant
