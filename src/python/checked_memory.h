#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace corvelant::python {

// Reads this process's own memory where it may change or go away under the
// reader: another thread's interpreter frames, code objects and strings.
// A read of memory that is gone fails instead of faulting (the kernel copies
// it, with process_vm_readv, or through /proc/self/mem where that system
// call is not allowed); memory freed but still mapped reads as whatever it
// holds now, so callers check what they read.
class CheckedMemory {
 public:
  struct Read {
    uintptr_t address;
    void* into;
    size_t size;
  };

  // Exactly `size` bytes at `address`.
  static bool read(uintptr_t address, void* into, size_t size) noexcept;

  // The reads in order, in as few system calls as it takes; returns how
  // many of them, from the first, were read whole.
  static size_t read_many(std::span<const Read> reads) noexcept;

  template <typename T>
  static std::optional<T> value_at(uintptr_t address) noexcept {
    T value;
    if (!read(address, &value, sizeof value)) return std::nullopt;
    return value;
  }
};

// The same questions answered from memory that cannot change under the
// reader: the calling thread's own live frames and the objects they hold.
struct DirectMemory {
  static bool read(uintptr_t address, void* into, size_t size) noexcept {
    if (address == 0) return false;
    std::memcpy(into, reinterpret_cast<const void*>(address), size);
    return true;
  }
  template <typename T>
  static std::optional<T> value_at(uintptr_t address) noexcept {
    if (address == 0) return std::nullopt;
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
  }
};

}  // namespace corvelant::python
