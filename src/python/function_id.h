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
// line tables. A code object caches its id (plus one; 0 means not yet
// computed) in an extra slot once a thread that may write it has computed
// it; until then each reader computes it from the object's memory.
inline constexpr uint64_t UNKNOWN_FUNCTION_ID = UINT64_MAX;

uint64_t calculate_function_id(std::string_view filename, std::string_view function, uint32_t first_line,
                               std::string_view locations);

// Computes the id and registers the function with the state thread.
memtrack::FunctionId calculate_and_register_function_id(std::string filename, std::string function,
                                                        int32_t first_line, Linetable linetable);

// The extra slot index of the code-object cache; -1 until it is requested.
long code_extra_index();
void set_code_extra_index(long index);

// The id the code object's extra slot holds, without computing it.
std::optional<uint64_t> cached_code_object_function_id(PyObject* code);

// The id of the code object at `code`, read through `Memory` (CheckedMemory
// or DirectMemory) and registered with the state thread the first time this
// process sees it; UNKNOWN_FUNCTION_ID when no code object is readable there.
template <typename Memory>
uint64_t identify_code_object(uintptr_t code);

// The id of a code object one of the calling thread's own frames runs: its
// slot's, else computed (and stored in the slot while labelling is allowed).
uint64_t own_frame_function_id(uintptr_t code);

// Computes the id, registers it and stores it in the slot. Needs the GIL and
// a moment the interpreter's allocator may be called; throws on failure.
uint64_t set_code_object_function_id(PyObject* code);

namespace code_labelling_detail {
[[gnu::tls_model("initial-exec")]] inline constinit thread_local bool MAY_LABEL = false;
}

// While alive, stacks captured on this thread store the ids they compute in
// the code objects' slots. For the interpreter's own allocator hooks: the
// thread holds the GIL there, outside the allocator.
class LabelCodeObjects {
 public:
  LabelCodeObjects() : previous_(code_labelling_detail::MAY_LABEL) { code_labelling_detail::MAY_LABEL = true; }
  ~LabelCodeObjects() { code_labelling_detail::MAY_LABEL = previous_; }
  LabelCodeObjects(const LabelCodeObjects&) = delete;
  LabelCodeObjects& operator=(const LabelCodeObjects&) = delete;

 private:
  bool previous_;
};

}  // namespace corvelant::python
