#pragma once

#include <cstddef>

// The descriptors the parent side of the IPC channel holds open: the
// listening socket, each child's connection, each pending reply channel.
//
// A child forked without exec closes its copies of them all: a child that
// held a sibling's connection would keep the parent from ever seeing that
// sibling leave, and would spend the program's own descriptor budget.
namespace corvelant::ipc::own_descriptors {

void add(int fd) noexcept;
// Before the descriptor is closed, so a fork in between cannot close a
// number that has been reused.
void remove(int fd) noexcept;

// How many are open: the parent side never holds more than half of the
// process's descriptor limit, the rest stay the program's.
size_t count() noexcept;
bool within_budget() noexcept;

// Fork handlers: the registry is locked across fork, and the child closes
// what it inherited, before it opens anything of its own.
void lock_for_fork() noexcept;
void unlock_in_parent() noexcept;
void close_inherited_in_child() noexcept;

// A registered descriptor that leaves the registry when its holder goes,
// just before the holder's members close it.
class Registration {
 public:
  explicit Registration(int fd) noexcept : fd_(fd) { add(fd_); }
  ~Registration() { remove(fd_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  int fd_;
};

}  // namespace corvelant::ipc::own_descriptors
