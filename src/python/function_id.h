#pragma once

#include <cstdint>
#include <string_view>

#include "memtrack/callstack.h"
#include "src/native/linetable.h"
#include "src/python/cpython.h"

namespace corvelant::python {

// Function ids are fixed-key hashes of (file, name, first line, location
// table), so every process of a job gives the same function the same id,
// and code objects that merely share a name, a file and a first line (every
// string run with exec is "<module>" of "<string>" at line 1) keep their own
// line tables. Each code object
// caches its id (plus one; 0 means not yet computed) in an extra slot, so
// the hash and the registration with the state thread happen once per code
// object.
inline constexpr uint64_t UNKNOWN_FUNCTION_ID = UINT64_MAX;

uint64_t calculate_function_id(std::string_view filename, std::string_view function, uint32_t first_line,
                               std::string_view locations);

// Computes the id and registers the function with the state thread.
memtrack::FunctionId calculate_and_register_function_id(std::string filename, std::string function,
                                                        int32_t first_line, Linetable linetable);

// The extra slot index of the code-object cache; -1 until the hook is set.
long code_extra_index();
void set_code_extra_index(long index);

// Reads the cached id; computes, registers and caches it on the first
// execution. UNKNOWN_FUNCTION_ID when that fails (retried next time).
uint64_t get_code_object_function_id(PyObject* code);
// Computes, registers and caches; throws on failure. Needs the GIL.
uint64_t set_code_object_function_id(PyObject* code);
// The cached id, without computing it.
std::optional<uint64_t> cached_code_object_function_id(PyObject* code);

}  // namespace corvelant::python
