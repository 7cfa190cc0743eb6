#include "src/diagnostics/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "src/util/own_fd.h"

namespace corvelant::messages {
namespace {

// Never destroyed: lines are written until the very end of the process.
OwnFd* kept = nullptr;
std::atomic<bool> known{false};
dev_t start_device = 0;
ino_t start_inode = 0;

int destination() noexcept {
  // Before profiling starts (and in tools that never start it), standard
  // error is whatever descriptor 2 is.
  if (!known.load()) return STDERR_FILENO;
  if (kept != nullptr) {
    if (int fd = kept->get(); fd >= 0) return fd;
  }
  struct stat now {};
  if (::fstat(STDERR_FILENO, &now) == 0 && now.st_dev == start_device && now.st_ino == start_inode) {
    return STDERR_FILENO;
  }
  return -1;
}

}  // namespace

void keep_standard_error() noexcept {
  struct stat now {};
  if (known.load() || ::fstat(STDERR_FILENO, &now) != 0) return;
  start_device = now.st_dev;
  start_inode = now.st_ino;
  known.store(true);
  try {
    kept = new OwnFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  } catch (...) {
  }
}

void say(std::string_view line) noexcept {
  const int fd = destination();
  if (fd < 0 || line.empty()) return;
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  const int count = line.back() == '\n' ? 1 : 2;
  ssize_t written;
  do {
    written = ::writev(fd, parts, count);
  } while (written < 0 && errno == EINTR);
}

}  // namespace corvelant::messages
