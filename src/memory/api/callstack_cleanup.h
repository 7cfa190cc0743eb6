#pragma once

#include "memtrack/callstack.h"
#include "memtrack/flamegraph/flamegraph.h"
#include "memtrack/util/hashing.h"
#include "src/native/linetable.h"

namespace corvelant::memory {

// Makes a raw call stack printable: drops the launcher's frames that lead
// to the program's entry point, and turns bytecode offsets into lines.
class CallstackCleanup : public memtrack::CallstackCleaner {
 public:
  // The function the launcher wraps the user's program in.
  static constexpr const char* ENTRYPOINT_FUNCTION = "__magic_corvelant_profile";

  void insert_function_linetable(memtrack::FunctionId id, Linetable linetable) {
    linetables_[id] = std::move(linetable);
  }
  void insert_entrypoint_function(memtrack::FunctionId id) { entrypoints_.insert(id); }

  memtrack::Callstack cleanup(const memtrack::Callstack& callstack) const override;

 private:
  memtrack::HashMap<memtrack::FunctionId, Linetable> linetables_ =
      memtrack::random_hashmap<memtrack::FunctionId, Linetable>();
  memtrack::HashSet<memtrack::FunctionId> entrypoints_ = memtrack::random_hashset<memtrack::FunctionId>();
};

}  // namespace corvelant::memory
