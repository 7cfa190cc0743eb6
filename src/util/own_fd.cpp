#include "src/util/own_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <utility>

namespace corvelant {
namespace {

struct Entry {
  int fd;
  dev_t device;
  ino_t inode;
};

// Fixed storage under a plain mutex: no allocation, and usable in a forked
// child whatever the heap's state.
constexpr size_t MAX_REGISTERED = 8192;
struct Registry {
  std::mutex mutex;
  std::array<Entry, MAX_REGISTERED> entries;
  size_t size = 0;
};

Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

void add(const Entry& entry) noexcept {
  std::lock_guard lock(registry().mutex);
  if (registry().size < MAX_REGISTERED) registry().entries[registry().size++] = entry;
}

void remove(int fd) noexcept {
  std::lock_guard lock(registry().mutex);
  auto& r = registry();
  for (size_t i = 0; i < r.size; ++i) {
    if (r.entries[i].fd == fd) {
      r.entries[i] = r.entries[--r.size];
      return;
    }
  }
}

bool same_file(int fd, dev_t device, ino_t inode) noexcept {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

// Where descriptors of ours go: high in the table, where the program's own
// (given the lowest free numbers) rarely reach.
int out_of_the_way(int fd) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
  rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  int floor = static_cast<int>(std::min<rlim_t>(soft - soft / 4, 1 << 20));
  if (fd >= floor || floor <= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (moved < 0) return fd;  // no room up there: it stays where it is
  ::close(fd);
  return moved;
}

}  // namespace

OwnFd::OwnFd(int fd) noexcept {
  if (fd < 0) return;
  fd = out_of_the_way(fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct stat identity {};
  if (::fstat(fd, &identity) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  device_ = identity.st_dev;
  inode_ = identity.st_ino;
  add({fd_, device_, inode_});
}

OwnFd::OwnFd(OwnFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_), lost_(other.lost_.load()) {}

OwnFd& OwnFd::operator=(OwnFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    lost_.store(other.lost_.load());
  }
  return *this;
}

OwnFd::~OwnFd() { reset(); }

int OwnFd::get() const noexcept {
  if (fd_ < 0 || lost_.load(std::memory_order_relaxed)) return -1;
  if (same_file(fd_, device_, inode_)) return fd_;
  lost_.store(true);
  return -1;
}

int OwnFd::release() noexcept {
  if (fd_ >= 0) remove(fd_);
  return std::exchange(fd_, -1);
}

void OwnFd::reset() noexcept {
  if (fd_ < 0) return;
  remove(fd_);
  // The check and the close are not one step: a program that closes our
  // descriptor and opens its own in that instant is not guarded against.
  if (get() >= 0) ::close(fd_);
  fd_ = -1;
}

namespace own_fds {

size_t count() noexcept {
  std::lock_guard lock(registry().mutex);
  return registry().size;
}

void lock_for_fork() noexcept { registry().mutex.lock(); }

void unlock_in_parent() noexcept { registry().mutex.unlock(); }

void close_inherited_in_child() noexcept {
  auto& r = registry();
  for (size_t i = 0; i < r.size; ++i) {
    if (same_file(r.entries[i].fd, r.entries[i].device, r.entries[i].inode)) ::close(r.entries[i].fd);
  }
  r.size = 0;
  r.mutex.unlock();
}

}  // namespace own_fds
}  // namespace corvelant
