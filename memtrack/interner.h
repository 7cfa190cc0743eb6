#pragma once

#include <cstdint>

#include "memtrack/callstack.h"
#include "memtrack/util/hashing.h"

namespace memtrack {

using CallstackId = uint32_t;

// Maps call stacks to dense ids: the n-th distinct call stack gets id n-1,
// and ids are never reused, so memory per call stack can live in an array.
class CallstackInterner {
 public:
  CallstackInterner() : callstack_to_id_(new_hashmap<Callstack, CallstackId>()) {}

  // The id of `callstack`; a new call stack is stored under the next id and
  // `on_new` is called once.
  template <typename F>
  CallstackId get_or_insert_id(const Callstack& callstack, F&& on_new) {
    auto it = callstack_to_id_.find(callstack);
    if (it != callstack_to_id_.end()) return it->second;
    CallstackId id = next_id_++;
    callstack_to_id_.emplace(callstack, id);
    on_new();
    return id;
  }

  HashMap<CallstackId, const Callstack*> get_reverse_map() const {
    auto reverse = new_hashmap<CallstackId, const Callstack*>();
    reverse.reserve(callstack_to_id_.size());
    for (const auto& [callstack, id] : callstack_to_id_) reverse.emplace(id, &callstack);
    return reverse;
  }

  size_t size() const { return callstack_to_id_.size(); }

 private:
  HashMap<Callstack, CallstackId> callstack_to_id_;
  CallstackId next_id_ = 0;
};

}  // namespace memtrack
