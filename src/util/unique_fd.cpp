/*
 * Moves whole buffers through a descriptor, carrying on after interrupted and partial system calls
 * and turning failed reads and writes into IoError.
 */
#include "src/util/unique_fd.h"

#include <sys/stat.h>

#include <cerrno>

#include "src/util/error.h"

namespace corvelant {

void write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) throw IoError(IoErrorKind::Other, "failed to write whole buffer");
    data = data.subspan(static_cast<size_t>(n));
  }
}

size_t read_up_to(int fd, std::span<uint8_t> buffer) {
  size_t total = 0;
  while (total < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

std::string read_to_end(int fd) {
  std::string text;
  struct stat info {};
  // Only a capacity hint: when fstat fails or this is no regular file, the loop below still reads
  // everything.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) text.reserve(static_cast<size_t>(info.st_size));
  uint8_t buffer[1 << 16];
  for (;;) {
    const size_t got = read_up_to(fd, buffer);
    text.append(reinterpret_cast<const char*>(buffer), got);
    // A short count means the file ended; a rest of exactly 65536 bytes takes a second, empty
    // read.
    if (got < sizeof buffer) return text;
  }
}

}  // namespace corvelant
