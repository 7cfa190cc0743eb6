#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelant::python {

// What names the function a code object runs, read from the object's memory
// without the interpreter's help (so without the GIL, and from any thread):
// the same text the interpreter would give, as UTF-8 (lone surrogates
// replaced).
struct CodeIdentity {
  std::string filename;
  std::string name;  // the qualified name as shown (shown_function_name)
  int32_t first_line = 0;
  std::string linetable;
};

// Reads the identity of the code object at `code` through `Memory`
// (CheckedMemory or DirectMemory); nullopt when what is there is not a code
// object with str names and a bytes location table.
template <typename Memory>
std::optional<CodeIdentity> read_code_identity(uintptr_t code);

// The name a function is shown by: its qualified name without the
// "<locals>." parts ("Portfolio.rebalance", "main.helper", "main.<listcomp>").
std::string shown_function_name(std::string_view qualified_name);

// The last part of a shown name: the function's own name.
inline std::string_view own_function_name(std::string_view shown) {
  size_t dot = shown.rfind('.');
  return dot == std::string_view::npos ? shown : shown.substr(dot + 1);
}

// True the first time this process sees `id`: the function is then
// registered with the state thread. Lock-free, for any thread.
bool first_sighting_of_function(uint64_t id) noexcept;

// False only for an id this process never registered: one read from a code
// object that was freed and reused while another thread's stack was read.
bool function_may_have_been_sighted(uint64_t id) noexcept;

}  // namespace corvelant::python
