/*
 * Keeps the registered descriptor numbers in one set behind one mutex, which lock_for_fork holds
 * across a fork and each side then releases once in its own handler.
 */
#include "src/ipc/parent/own_descriptors.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "src/memory/thread_state/thread_state.h"

namespace corvelant::ipc::own_descriptors {
namespace {

// Created on first use and never destroyed: forks may come at any time.
struct Registry {
  std::mutex mutex;
  std::set<int> descriptors;
};

Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

void add(int fd) noexcept {
  memory::NoTracking guard;
  try {
    std::lock_guard lock(registry().mutex);
    // An insert that fails is swallowed: the descriptor stays uncounted, and a forked child will
    // not close its copy.
    registry().descriptors.insert(fd);
  } catch (...) {
  }
}

void remove(int fd) noexcept {
  memory::NoTracking guard;
  std::lock_guard lock(registry().mutex);
  registry().descriptors.erase(fd);
}

size_t count() noexcept {
  std::lock_guard lock(registry().mutex);
  return registry().descriptors.size();
}

bool within_budget() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // A limit of 1024 allows another descriptor while fewer than 512 are registered; a limit of 10
  // still allows 8.
  return count() < std::max<rlim_t>(8, limit.rlim_cur / 2);
}

void lock_for_fork() noexcept { registry().mutex.lock(); }

void unlock_in_parent() noexcept { registry().mutex.unlock(); }

void close_inherited_in_child() noexcept {
  // Takes no lock: the child inherits the mutex already locked by lock_for_fork.
  for (int fd : registry().descriptors) ::close(fd);
  registry().descriptors.clear();
  registry().mutex.unlock();
}

}  // namespace corvelant::ipc::own_descriptors
