/*
 * Loops around read and write, since one call may move fewer bytes than asked. An interrupted call
 * is retried; other errors are thrown.
 */
#include "src/util/unique_fd.h"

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
    // Zero means the end of the file: a 10-byte file read into 16 bytes returns 10.
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

}  // namespace corvelant
