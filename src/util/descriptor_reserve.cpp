#include "src/util/descriptor_reserve.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "src/util/own_fd.h"

namespace corvelant::descriptor_reserve {
namespace {

// The report's files are written one at a time; the rest is for its
// folders, the archive and the launcher's imports. A small limit is the
// program's to use: it gets a smaller reserve.
constexpr size_t RESERVED = 16;

size_t reserve_size() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return RESERVED;
  return std::clamp<size_t>(limit.rlim_cur / 32, 4, RESERVED);
}

std::mutex MUTEX;
// Each its own inode, so one the program closes and reuses is never taken
// for ours.
std::array<OwnFd, RESERVED>* RESERVE = nullptr;

}  // namespace

void hold() noexcept {
  std::lock_guard lock(MUTEX);
  if (!RESERVE) RESERVE = new (std::nothrow) std::array<OwnFd, RESERVED>();  // leaked at exit, on purpose
  if (!RESERVE) return;
  const size_t size = reserve_size();
  for (size_t i = 0; i < size; ++i) {
    if ((*RESERVE)[i].get() < 0) (*RESERVE)[i] = OwnFd(::memfd_create("corvelant-reserve", MFD_CLOEXEC));
  }
}

void release() noexcept {
  std::lock_guard lock(MUTEX);
  if (!RESERVE) return;
  for (OwnFd& fd : *RESERVE) fd = OwnFd();
}

}  // namespace corvelant::descriptor_reserve
