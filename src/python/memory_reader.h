#pragma once

#include <cstdint>
#include <optional>

namespace corvelant::python {

// Reads this process's own memory through "/proc/self/mem", so that a
// pointer into a frame that has just been freed yields stale data or an
// error instead of a fault.
class MemoryReader {
 public:
  // nullopt when "/proc/self/mem" cannot be opened.
  static std::optional<MemoryReader> open();
  MemoryReader(MemoryReader&& other) noexcept;
  MemoryReader& operator=(MemoryReader&&) = delete;
  ~MemoryReader();

  // Exactly 8 bytes at `address`, native byte order; nullopt on a failed
  // or short read.
  std::optional<uint64_t> read_u64(uintptr_t address) const;

 private:
  explicit MemoryReader(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace corvelant::python
