#include "src/python/function_id.h"

#include <atomic>

#include <xxhash.h>

#include "memtrack/util/utf8.h"
#include "src/diagnostics/failure.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native/cpython_layer.h"
#include "src/python/code_linetable.h"
#include "src/python/py_ref.h"

namespace corvelant::python {
namespace {

// Built in, and the same in every process of a job.
constexpr uint64_t FUNCTION_ID_SEED = 0x6a09e667f3bcc908ull;

std::atomic<long> PYCODE_INDEX{-1};

std::string text_of(PyObject* object) {
  if (!object || !PyUnicode_Check(object)) return "";
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(object, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return "";
  }
  return memtrack::utf8::lossy(std::string_view(PyBytes_AsString(bytes.get()), PyBytes_Size(bytes.get())));
}

// The slot's raw value through the checked 3.11 layout; inlined into the
// per-frame path.
inline uintptr_t extra_slot(PyObject* code, long index) {
  struct Extra {
    Py_ssize_t size;
    void* slots[1];
  };
  auto* extra = *reinterpret_cast<Extra**>(reinterpret_cast<uintptr_t>(code) + cpython311::CODE_EXTRA);
  if (!extra || index < 0 || index >= extra->size) return 0;
  return reinterpret_cast<uintptr_t>(extra->slots[index]);
}

[[gnu::cold, gnu::noinline]] uint64_t compute_and_cache(PyObject* code) noexcept {
  memory::NoTracking guard;
  // The frame may be entered with an exception in flight (generator.throw);
  // nothing done here may disturb it.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  uint64_t id = UNKNOWN_FUNCTION_ID;
  try {
    id = set_code_object_function_id(code);
  } catch (...) {
  }
  PyErr_Restore(type, value, traceback);
  return id;
}

}  // namespace

uint64_t calculate_function_id(std::string_view filename, std::string_view function, uint32_t first_line,
                               std::string_view locations) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, FUNCTION_ID_SEED);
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
  auto id = memtrack::FunctionId::of(
      calculate_function_id(filename, function, static_cast<uint32_t>(first_line), linetable.table()));
  memory::update_state().register_function(id, std::move(filename), std::move(function), std::move(linetable));
  return id;
}

long code_extra_index() { return PYCODE_INDEX.load(std::memory_order_relaxed); }
void set_code_extra_index(long index) { PYCODE_INDEX.store(index, std::memory_order_relaxed); }

std::optional<uint64_t> cached_code_object_function_id(PyObject* code) {
  uintptr_t value = extra_slot(code, code_extra_index());
  if (value == 0) return std::nullopt;
  return value - 1;
}

uint64_t get_code_object_function_id(PyObject* code) {
  long index = PYCODE_INDEX.load(std::memory_order_relaxed);
  uintptr_t value = extra_slot(code, index);
  if (value != 0) [[likely]] return value - 1;
  if (index < 0) return UNKNOWN_FUNCTION_ID;
  return compute_and_cache(code);
}

uint64_t set_code_object_function_id(PyObject* code_object) {
  auto* code = reinterpret_cast<PyCodeObject*>(code_object);
  memtrack::FunctionId id = calculate_and_register_function_id(text_of(code->co_filename), text_of(code->co_name),
                                                                code->co_firstlineno, linetable_of(code));
  // id + 1, saturating: 0 must stay "not computed".
  uint64_t stored = id.as_u64() == UINT64_MAX ? UINT64_MAX : id.as_u64() + 1;
  if (_PyCode_SetExtra(code_object, code_extra_index(), reinterpret_cast<void*>(stored)) != 0) {
    PyErr_Clear();
    internal_failure("assertion failed: _PyCode_SetExtra returned an error");
  }
  return id.as_u64();
}

}  // namespace corvelant::python
