#include "src/memory/api/callstack_cleanup.h"

#include <algorithm>

namespace corvelant::memory {

void CallstackCleanup::insert_entrypoint_function(memtrack::FunctionId id, const std::string& filename) {
  entrypoints_.insert(id);
  // The launcher package's own directory, "corvelant".
  size_t slash = filename.rfind('/');
  if (slash != std::string::npos && std::string_view(filename).substr(0, slash + 1).ends_with("/corvelant/")) {
    launcher_directory_ = filename.substr(0, slash + 1);
  }
  launcher_functions_.clear();
}

bool CallstackCleanup::is_launcher_function(memtrack::FunctionId id) const {
  if (launcher_directory_.empty() || !file_of_) return false;
  auto [it, inserted] = launcher_functions_.try_emplace(id, false);
  if (inserted) {
    const std::string* file = file_of_(id);
    it->second = file && file->starts_with(launcher_directory_) && file->find('/', launcher_directory_.size()) ==
                                                                          std::string::npos;
  }
  return it->second;
}

memtrack::Callstack CallstackCleanup::cleanup(const memtrack::Callstack& callstack) const {
  std::vector<memtrack::CallSiteId> calls = callstack.to_vec();
  if (!entrypoints_.empty()) {
    auto entry = std::find_if(calls.begin(), calls.end(),
                              [&](const memtrack::CallSiteId& call) { return entrypoints_.count(call.function) > 0; });
    if (entry != calls.end()) calls.erase(calls.begin(), entry);
    std::erase_if(calls, [&](const memtrack::CallSiteId& call) {
      return entrypoints_.count(call.function) == 0 && is_launcher_function(call.function);
    });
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
