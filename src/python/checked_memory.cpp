#include "src/python/checked_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "src/util/own_fd.h"
#include "src/util/thread_id.h"

namespace corvelant::python {
namespace {

// Sandboxes may forbid process_vm_readv even on the process itself; then
// every read goes through /proc/self/mem.
std::atomic<bool> vm_readv_refused{false};

bool read_through_proc_mem(uintptr_t address, void* into, size_t size) {
  if (address > static_cast<uintptr_t>(INT64_MAX)) return false;
  // Opened for the read and closed at once, out of the program's way.
  OwnFd fd(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  auto* out = static_cast<char*>(into);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd.get(), out + done, size - done, static_cast<off_t>(address + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool refused(int error) { return error == ENOSYS || error == EPERM || error == EACCES; }

}  // namespace

bool CheckedMemory::read(uintptr_t address, void* into, size_t size) noexcept {
  if (size == 0) return true;
  if (address == 0) return false;
  Read one{address, into, size};
  return read_many({&one, 1}) == 1;
}

size_t CheckedMemory::read_many(std::span<const Read> reads) noexcept {
  if (vm_readv_refused.load(std::memory_order_relaxed)) {
    size_t done = 0;
    while (done < reads.size() && read_through_proc_mem(reads[done].address, reads[done].into, reads[done].size)) {
      ++done;
    }
    return done;
  }
  // IOV_MAX pieces per call; a piece the kernel cannot read ends the call
  // there, and the rest is tried again from the next piece.
  constexpr size_t BATCH = 64;
  iovec local[BATCH], remote[BATCH];
  size_t done = 0;
  while (done < reads.size()) {
    size_t count = std::min(BATCH, reads.size() - done);
    size_t wanted = 0;
    for (size_t i = 0; i < count; ++i) {
      const Read& r = reads[done + i];
      if (r.address == 0) {
        count = i;
        break;
      }
      local[i] = {r.into, r.size};
      remote[i] = {reinterpret_cast<void*>(r.address), r.size};
      wanted += r.size;
    }
    if (count == 0) return done;
    ssize_t n = ::process_vm_readv(current_process_id(), local, count, remote, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (refused(errno)) {
        vm_readv_refused.store(true, std::memory_order_relaxed);
        return done + read_many(reads.subspan(done));
      }
      return done;
    }
    // Whole pieces read, from the first.
    size_t got = static_cast<size_t>(n), whole = 0;
    while (whole < count && got >= reads[done + whole].size) {
      got -= reads[done + whole].size;
      ++whole;
    }
    done += whole;
    if (static_cast<size_t>(n) != wanted) return done;
  }
  return done;
}

}  // namespace corvelant::python
