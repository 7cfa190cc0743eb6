#include "src/memory/api/callstack_cleanup.h"

#include <algorithm>

namespace corvelant::memory {

memtrack::Callstack CallstackCleanup::cleanup(const memtrack::Callstack& callstack) const {
  std::vector<memtrack::CallSiteId> calls = callstack.to_vec();
  if (!entrypoints_.empty()) {
    auto entry = std::find_if(calls.begin(), calls.end(),
                              [&](const memtrack::CallSiteId& call) { return entrypoints_.count(call.function) > 0; });
    if (entry != calls.end()) calls.erase(calls.begin(), entry);
  }
  for (auto& call : calls) {
    if (!call.line_number.is_bytecode_index()) continue;
    int32_t line = 0;
    auto table = linetables_.find(call.function);
    if (table != linetables_.end()) line = table->second.get_line_number(call.line_number.bytecode_offset()).value_or(0);
    call.line_number = memtrack::LineNumberInfo::line_number(static_cast<uint32_t>(std::max(line, 0)));
  }
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace corvelant::memory
