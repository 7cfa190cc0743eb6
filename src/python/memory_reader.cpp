/*
 * Reads eight-byte words by address, with pread on a descriptor or, when fd_ is -1, with a plain
 * memcpy.
 */
#include "src/python/memory_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace corvelant::python {

std::optional<MemoryReader> MemoryReader::open() {
  int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return MemoryReader(fd);
}

// Leaves `other` at -1 so the descriptor is closed once; `other` must not be read from afterwards,
// as -1 selects direct reads.
MemoryReader::MemoryReader(MemoryReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MemoryReader::~MemoryReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> MemoryReader::read_u64(uintptr_t address) const {
  uint64_t value;
  // off_t is signed: a higher address would become a negative offset.
  if (address > static_cast<uintptr_t>(INT64_MAX)) return std::nullopt;
  if (fd_ < 0) {
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
  }
  ssize_t n = ::pread(fd_, &value, sizeof value, static_cast<off_t>(address));
  if (n != sizeof value) return std::nullopt;
  return value;
}

}  // namespace corvelant::python
