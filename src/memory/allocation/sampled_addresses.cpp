/*
 * Holds a process-wide map from block address to kind, split into shards with a mutex each.
 * Insertion, lookup and removal enter alike: tracking goes off, the thread is marked busy, then
 * the one shard chosen from the address is locked.
 */
#include "src/memory/allocation/sampled_addresses.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "src/memory/thread_state/thread_state.h"

namespace corvelant::memory::sampled_addresses {
namespace {

constexpr size_t SHARDS = 64;

struct Shard {
  std::mutex mutex;
  std::unordered_map<uintptr_t, SampledKind> addresses;
};

// Created on first use and never destroyed: frees run until the very end of
// the process.
std::array<Shard, SHARDS>* shards() {
  static auto* instance = new std::array<Shard, SHARDS>();
  return instance;
}

// With the initial-exec model, reading the flag never makes the loader allocate thread storage,
// which could call back into malloc.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool BUSY = false;

// Marks the thread busy: the set's own frees come back through free().
class Busy {
 public:
  Busy() noexcept { BUSY = true; }
  ~Busy() { BUSY = false; }
};

Shard& shard_of(uintptr_t address) {
  // The folding spreads pages 64 apart: page 1 goes to shard 1, page 65 to (65 ^ 1) % 64 = 0.
  uint64_t page = address >> 12;
  return (*shards())[(page ^ (page >> 6) ^ (page >> 12)) % SHARDS];
}

}  // namespace

bool busy_on_this_thread() noexcept { return BUSY; }

void lock_for_fork() noexcept {
  // The functions below hold one shard at a time, so taking them all in array order cannot
  // deadlock with them.
  for (auto& shard : *shards()) shard.mutex.lock();
}

void unlock_after_fork() noexcept {
  for (auto& shard : *shards()) shard.mutex.unlock();
}

void insert(uintptr_t address, SampledKind kind) noexcept {
  NoTracking guard;
  Busy busy;
  try {
    Shard& shard = shard_of(address);
    std::lock_guard lock(shard.mutex);
    // An address already present takes the new kind.
    shard.addresses[address] = kind;
  } catch (...) {
  }
}

std::optional<SampledKind> find(uintptr_t address) noexcept {
  NoTracking guard;
  Busy busy;
  Shard& shard = shard_of(address);
  std::lock_guard lock(shard.mutex);
  auto it = shard.addresses.find(address);
  if (it == shard.addresses.end()) return std::nullopt;
  return it->second;
}

std::optional<SampledKind> erase(uintptr_t address) noexcept {
  NoTracking guard;
  Busy busy;
  Shard& shard = shard_of(address);
  std::lock_guard lock(shard.mutex);
  auto it = shard.addresses.find(address);
  if (it == shard.addresses.end()) return std::nullopt;
  // Copied first, because erasing destroys the node the iterator points to.
  SampledKind kind = it->second;
  shard.addresses.erase(it);
  return kind;
}

}  // namespace corvelant::memory::sampled_addresses
