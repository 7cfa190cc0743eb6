#pragma once

#include <cstdint>
#include <optional>

#include "memtrack/callstack.h"

// The shared library that started the calling thread, recorded by the
// thread-start shim; empty for threads it did not start.
namespace corvelant::python {

namespace thread_local_dll_detail {
[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t THREAD_LOCAL_DLL = 0;
[[gnu::tls_model("initial-exec")]] inline constinit thread_local bool THREAD_LOCAL_DLL_SET = false;
}  // namespace thread_local_dll_detail

inline std::optional<memtrack::FunctionId> get_current_thread_function_id() {
  using namespace thread_local_dll_detail;
  if (!THREAD_LOCAL_DLL_SET) return std::nullopt;
  return memtrack::FunctionId::of(THREAD_LOCAL_DLL);
}

inline void set_current_thread_function_id(std::optional<memtrack::FunctionId> id) {
  using namespace thread_local_dll_detail;
  THREAD_LOCAL_DLL_SET = id.has_value();
  THREAD_LOCAL_DLL = id ? id->as_u64() : 0;
}

inline void reinitialize_THREAD_LOCAL_DLL() { set_current_thread_function_id(std::nullopt); }

// The call stack of a thread without Python frames: one frame naming its
// starting library, or nothing.
inline memtrack::Callstack get_current_thread_callstack() {
  auto id = get_current_thread_function_id();
  if (!id) return memtrack::Callstack();
  return memtrack::Callstack::from_vec({{*id, memtrack::LineNumberInfo::line_number(0)}});
}

}  // namespace corvelant::python
