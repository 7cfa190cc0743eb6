/*
 * Turns the calling thread's call stack into a pair of hashes and hands the full stack to the
 * state thread only when the pair is new to this process. The registry's insert both asks and
 * records under one lock, so of several threads meeting the same stack, one registers it. The
 * hashes are computed outside that lock.
 */
#include "src/python/fingerprint.h"

#include <xxhash.h>

#include "src/memory/api/send_to_state_thread.h"
#include "src/python/thread_local_dll.h"
#include "src/python/own_frames.h"
#include "src/util/process_wide.h"

namespace corvelant::python {
namespace {

// Built in, and the same in every process of a job; two unrelated seeds make
// the two halves independent hashes.
constexpr uint64_t FINGERPRINT_SEED_1 = 0xbb67ae8584caa73bull;
constexpr uint64_t FINGERPRINT_SEED_2 = 0x3c6ef372fe94f82bull;

ProcessWide<FingerprintRegistry> LOCAL_PROCESS_FINGERPRINT_REGISTRY(&make_default<FingerprintRegistry>);

uint64_t hash_with_seed(std::span<const memtrack::CallSiteId> calls, uint64_t seed) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, seed);
  // The count goes in ahead of the frames, so an empty stack still hashes eight bytes.
  uint64_t count = calls.size();
  XXH3_64bits_update(&state, &count, sizeof count);
  // The frames are hashed as raw memory, so a change to the layout of CallSiteId changes every
  // fingerprint.
  XXH3_64bits_update(&state, calls.data(), count * sizeof(memtrack::CallSiteId));
  return XXH3_64bits_digest(&state);
}

CallstackFingerprint fingerprint_of(std::span<const memtrack::CallSiteId> calls) {
  return {hash_with_seed(calls, FINGERPRINT_SEED_1), hash_with_seed(calls, FINGERPRINT_SEED_2)};
}

}  // namespace

CallstackFingerprint fingerprint_of(const memtrack::Callstack& callstack) { return fingerprint_of(callstack.calls()); }

bool FingerprintRegistry::insert(const CallstackFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  // second is true only for the call that added the fingerprint.
  return seen_.insert(fingerprint).second;
}

FingerprintRegistry& local_process_fingerprint_registry() { return LOCAL_PROCESS_FINGERPRINT_REGISTRY.get(); }

void reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static() { LOCAL_PROCESS_FINGERPRINT_REGISTRY.reinitialize(); }

CallstackFingerprint get_current_thread_callstack_fingerprint() {
  // The usual case, without allocating: a stack is only built when it is new.
  if (auto calls = own_python_call_sites()) {
    CallstackFingerprint fingerprint = fingerprint_of(*calls);
    if (local_process_fingerprint_registry().insert(fingerprint)) {
      // The borrowed frames are copied into an owned Callstack here, on first sight only.
      memory::update_state().register_callstack(fingerprint, memtrack::Callstack::from_vec({calls->begin(), calls->end()}));
    }
    return fingerprint;
  }
  // Reached when there are no Python call sites to borrow; this path builds the Callstack before
  // knowing whether it is new.
  std::optional<memtrack::Callstack> callstack = get_current_thread_callstack();
  CallstackFingerprint fingerprint = fingerprint_of(*callstack);
  if (local_process_fingerprint_registry().insert(fingerprint)) {
    // The stack can be moved away because its fingerprint has already been taken.
    memory::update_state().register_callstack(fingerprint, std::move(*callstack));
  }
  return fingerprint;
}

}  // namespace corvelant::python
