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

uint64_t hash_with_seed(const memtrack::Callstack& callstack, uint64_t seed) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, seed);
  uint64_t count = callstack.calls().size();
  XXH3_64bits_update(&state, &count, sizeof count);
  XXH3_64bits_update(&state, callstack.calls().data(), count * sizeof(memtrack::CallSiteId));
  return XXH3_64bits_digest(&state);
}

}  // namespace

CallstackFingerprint fingerprint_of(const memtrack::Callstack& callstack) {
  return {hash_with_seed(callstack, FINGERPRINT_SEED_1), hash_with_seed(callstack, FINGERPRINT_SEED_2)};
}

bool FingerprintRegistry::insert(const CallstackFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  return seen_.insert(fingerprint).second;
}

FingerprintRegistry& local_process_fingerprint_registry() { return LOCAL_PROCESS_FINGERPRINT_REGISTRY.get(); }

void reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static() { LOCAL_PROCESS_FINGERPRINT_REGISTRY.reinitialize(); }

CallstackFingerprint get_current_thread_callstack_fingerprint() {
  std::optional<memtrack::Callstack> callstack = own_python_callstack();
  if (!callstack) callstack = get_current_thread_callstack();
  CallstackFingerprint fingerprint = fingerprint_of(*callstack);
  if (local_process_fingerprint_registry().insert(fingerprint)) {
    memory::update_state().register_callstack(fingerprint, std::move(*callstack));
  }
  return fingerprint;
}

}  // namespace corvelant::python
