/*
 * Gives each code object a 64-bit id hashed from its file name, function name, first line and
 * location table, and caches it in the object's extra slot. own_frame_function_id tries the slot
 * first and falls back to identify_code_object, which reads the object, computes the id and
 * registers the function on first sight. The slot index is shared process-wide and must be set
 * before ids can be cached; until then lookups miss and ids are computed afresh. The slot holds
 * the id plus one, so that zero can mean empty.
 */
#include "src/python/function_id.h"

#include <atomic>

#include <xxhash.h>

#include "memtrack/util/utf8.h"
#include "src/diagnostics/failure.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native/cpython_layer.h"
#include "src/python/checked_memory.h"
#include "src/python/code_identity.h"
#include "src/util/error.h"

namespace corvelant::python {
namespace {

// Built in, and the same in every process of a job.
constexpr uint64_t FUNCTION_ID_SEED = 0x6a09e667f3bcc908ull;

// While this is -1, extra_slot answers 0 for every code object.
std::atomic<long> PYCODE_INDEX{-1};

// The slot's raw value through the checked 3.11 layout.
inline uintptr_t extra_slot(uintptr_t code, long index) {
  // Matches the head of the interpreter's own extra array, which runs on past the one declared
  // slot; size gives its real length.
  struct Extra {
    Py_ssize_t size;
    void* slots[1];
  };
  auto* extra = *reinterpret_cast<Extra**>(code + cpython311::CODE_EXTRA);
  // An object that was never labelled has no array, and one labelled under fewer slots may have a
  // short one; both count as not computed.
  if (!extra || index < 0 || index >= extra->size) return 0;
  return reinterpret_cast<uintptr_t>(extra->slots[index]);
}

// id + 1, saturating: 0 must stay "not computed".
void* slot_value(uint64_t id) { return reinterpret_cast<void*>(id == UINT64_MAX ? UINT64_MAX : id + 1); }

[[gnu::cold, gnu::noinline]] void label(uintptr_t code, uint64_t id) noexcept {
  // Whatever exception is in flight stays as it was.
  PyObject *type, *value, *traceback;
  // Setting the slot can raise an error of its own, so the pending exception is put aside first.
  // These calls need the GIL.
  PyErr_Fetch(&type, &value, &traceback);
  // A failure here loses only the cached copy; the caller already has the id.
  if (_PyCode_SetExtra(reinterpret_cast<PyObject*>(code), code_extra_index(), slot_value(id)) != 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace

uint64_t calculate_function_id(std::string_view filename, std::string_view function, uint32_t first_line,
                               std::string_view locations) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, FUNCTION_ID_SEED);
  // Each text is preceded by its length, so "ab" with "c" and "a" with "bc" feed different bytes
  // to the hash.
  uint64_t length = filename.size();
  XXH3_64bits_update(&state, &length, sizeof length);
  XXH3_64bits_update(&state, filename.data(), filename.size());
  length = function.size();
  XXH3_64bits_update(&state, &length, sizeof length);
  XXH3_64bits_update(&state, function.data(), function.size());
  XXH3_64bits_update(&state, &first_line, sizeof first_line);
  length = locations.size();
  XXH3_64bits_update(&state, &length, sizeof length);
  XXH3_64bits_update(&state, locations.data(), locations.size());
  return XXH3_64bits_digest(&state);
}

memtrack::FunctionId calculate_and_register_function_id(std::string filename, std::string function,
                                                        int32_t first_line, Linetable linetable) {
  // The id must be computed before the next statement moves the strings and the table away.
  auto id = memtrack::FunctionId::of(
      calculate_function_id(filename, function, static_cast<uint32_t>(first_line), linetable.table()));
  memory::update_state().register_function(id, std::move(filename), std::move(function), std::move(linetable));
  return id;
}

long code_extra_index() { return PYCODE_INDEX.load(std::memory_order_relaxed); }
void set_code_extra_index(long index) { PYCODE_INDEX.store(index, std::memory_order_relaxed); }

std::optional<uint64_t> cached_code_object_function_id(PyObject* code) {
  uintptr_t value = extra_slot(reinterpret_cast<uintptr_t>(code), code_extra_index());
  if (value == 0) return std::nullopt;
  // An id of 41 is stored as 42 and comes back here as 41.
  return value - 1;
}

template <typename Memory>
uint64_t identify_code_object(uintptr_t code) {
  memory::NoTracking guard;
  try {
    auto identity = read_code_identity<Memory>(code);
    if (!identity) return UNKNOWN_FUNCTION_ID;
    uint64_t id = calculate_function_id(identity->filename, identity->name,
                                        static_cast<uint32_t>(identity->first_line), identity->linetable);
    // The id is computed on every call, but the texts are sent on only when the id is new, or when
    // the sighting table is too crowded to tell.
    if (first_sighting_of_function(id)) {
      memory::update_state().register_function(memtrack::FunctionId::of(id), std::move(identity->filename),
                                               std::move(identity->name),
                                               Linetable(std::move(identity->linetable), identity->first_line));
    }
    return id;
  } catch (...) {
    // Nothing may escape to the caller, so a failed allocation also ends as an unknown function.
    return UNKNOWN_FUNCTION_ID;
  }
}

template uint64_t identify_code_object<CheckedMemory>(uintptr_t);
template uint64_t identify_code_object<DirectMemory>(uintptr_t);

uint64_t own_frame_function_id(uintptr_t code) {
  uintptr_t value = extra_slot(code, PYCODE_INDEX.load(std::memory_order_relaxed));
  if (value != 0) [[likely]] return value - 1;
  uint64_t id = identify_code_object<DirectMemory>(code);
  // An unknown id is not cached, so the next call tries to read the object again.
  if (id != UNKNOWN_FUNCTION_ID && code_labelling_detail::MAY_LABEL && code_extra_index() >= 0) label(code, id);
  return id;
}

// The strict counterpart of own_frame_function_id: it ignores any cached value, always writes the
// slot, and reports failure instead of returning an unknown id.
uint64_t set_code_object_function_id(PyObject* code) {
  uint64_t id = identify_code_object<DirectMemory>(reinterpret_cast<uintptr_t>(code));
  if (id == UNKNOWN_FUNCTION_ID) throw Error("The code object's name, file or location table is unreadable");
  if (_PyCode_SetExtra(code, code_extra_index(), slot_value(id)) != 0) {
    PyErr_Clear();
    internal_failure("assertion failed: _PyCode_SetExtra returned an error");
  }
  return id;
}

}  // namespace corvelant::python
