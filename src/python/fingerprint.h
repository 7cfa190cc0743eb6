#pragma once

#include <mutex>

#include "memtrack/callstack.h"
#include "memtrack/util/hashing.h"
#include "src/python/callstack_fingerprint.h"

namespace corvelant::python {

// The two fixed-key hashes of a call stack: the frame count, then per frame
// the function id, the line-information variant and its payload (which is
// exactly the in-memory layout of the frames).
CallstackFingerprint fingerprint_of(const memtrack::Callstack& callstack);

// The call stacks this process has already sent to the state thread.
class FingerprintRegistry {
 public:
  // True when the fingerprint was not there yet.
  bool insert(const CallstackFingerprint& fingerprint);

 private:
  std::mutex mutex_;
  memtrack::HashSet<CallstackFingerprint> seen_ = memtrack::random_hashset<CallstackFingerprint>();
};

FingerprintRegistry& local_process_fingerprint_registry();
void reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();

// Fingerprints the calling thread's current call stack (its Python frames,
// or its native-origin stack), registering the call stack with the state
// thread the first time this process sees it.
CallstackFingerprint get_current_thread_callstack_fingerprint();

}  // namespace corvelant::python
