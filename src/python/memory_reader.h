#pragma once

#include <cstdint>
#include <optional>

namespace corvelant::python {

// Reads this process's own memory. Another thread's frame may be freed at
// any moment, so its words are read through "/proc/self/mem", which yields
// stale data or an error instead of a fault. The calling thread's own
// frames stay alive while it reads them: those are read directly, at no
// system call.
class MemoryReader {
 public:
  // nullopt when "/proc/self/mem" cannot be opened.
  static std::optional<MemoryReader> open();
  // For the calling thread's own frames only.
  static MemoryReader for_this_thread() { return MemoryReader(-1); }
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
