/*
 * Reaches into CPython 3.11's private structures for the profiler: the running frame, per-code
 * extra slots, str state bits, the thread-state lock and the GIL. The static asserts pin the byte
 * offsets of those structures, so building against headers with another layout stops at compile
 * time. The functions share no state of their own; they read the interpreter's objects and its
 * global runtime, and the thread-state lock and unlock calls must be paired.
 */
#define PY_SSIZE_T_CLEAN
// Has to precede the includes: the internal pycore headers refuse to compile without it.
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_code.h>
#include <opcode.h>
#include <internal/pycore_frame.h>
#include <internal/pycore_runtime.h>
#include <stddef.h>
#include <string.h>

#include "src/native/cpython_layer.h"

_Static_assert(offsetof(PyObject, ob_type) == 8, "ob_type offset");
_Static_assert(offsetof(PyVarObject, ob_size) == 16, "ob_size offset");

_Static_assert(offsetof(_PyInterpreterFrame, f_code) == 32, "f_code offset");
_Static_assert(offsetof(_PyInterpreterFrame, previous) == 48, "previous offset");
_Static_assert(offsetof(_PyInterpreterFrame, prev_instr) == 56, "prev_instr offset");
_Static_assert(offsetof(_PyInterpreterFrame, is_entry) == 68, "is_entry offset");
_Static_assert(offsetof(_PyInterpreterFrame, owner) == 69, "owner offset");
_Static_assert(offsetof(_PyInterpreterFrame, localsplus) == 72, "localsplus offset");
// Nine 8-byte words make 72 bytes, which is where localsplus starts.
_Static_assert(FRAME_SPECIALS_SIZE == 9, "frame specials");
_Static_assert(FRAME_OWNED_BY_THREAD == 0 && FRAME_OWNED_BY_GENERATOR == 1 && FRAME_OWNED_BY_FRAME_OBJECT == 2,
               "frame owners");

_Static_assert(offsetof(PyThreadState, interp) == 16, "interp offset");
_Static_assert(offsetof(PyThreadState, cframe) == 56, "cframe offset");
_Static_assert(offsetof(PyThreadState, native_thread_id) == 160, "native_thread_id offset");
_Static_assert(offsetof(PyThreadState, datastack_chunk) == 296, "datastack_chunk offset");
_Static_assert(offsetof(PyThreadState, datastack_top) == 304, "datastack_top offset");
_Static_assert(offsetof(PyThreadState, datastack_limit) == 312, "datastack_limit offset");
_Static_assert(offsetof(_PyCFrame, current_frame) == 8, "current_frame offset");

_Static_assert(offsetof(_PyStackChunk, previous) == 0, "chunk previous offset");
_Static_assert(offsetof(_PyStackChunk, size) == 8, "chunk size offset");
_Static_assert(offsetof(_PyStackChunk, top) == 16, "chunk top offset");
_Static_assert(offsetof(_PyStackChunk, data) == 24, "chunk data offset");

_Static_assert(offsetof(PyCodeObject, co_flags) == 48, "co_flags offset");
_Static_assert(offsetof(PyCodeObject, co_argcount) == 56, "co_argcount offset");
_Static_assert(offsetof(PyCodeObject, co_weakreflist) == 144, "co_weakreflist offset");
_Static_assert(offsetof(PyCodeObject, co_exceptiontable) + 8 == 48, "co_exceptiontable ends at co_flags");
_Static_assert(offsetof(PyCodeObject, co_stacksize) == 68, "co_stacksize offset");
_Static_assert(offsetof(PyCodeObject, co_firstlineno) == 72, "co_firstlineno offset");
_Static_assert(offsetof(PyCodeObject, co_nlocalsplus) == 76, "co_nlocalsplus offset");
_Static_assert(offsetof(PyCodeObject, co_filename) == 112, "co_filename offset");
_Static_assert(offsetof(PyCodeObject, co_name) == 120, "co_name offset");
_Static_assert(offsetof(PyCodeObject, co_qualname) == 128, "co_qualname offset");
_Static_assert(offsetof(PyCodeObject, co_linetable) == 136, "co_linetable offset");
_Static_assert(offsetof(PyCodeObject, _co_firsttraceable) == 168, "_co_firsttraceable offset");
_Static_assert(offsetof(PyCodeObject, co_extra) == 176, "co_extra offset");
_Static_assert(offsetof(PyCodeObject, co_code_adaptive) == 184, "co_code_adaptive offset");

_Static_assert(offsetof(PyASCIIObject, length) == 16, "str length offset");
_Static_assert(offsetof(PyASCIIObject, state) == 32, "str state offset");
_Static_assert(sizeof(PyASCIIObject) == 48 && sizeof(PyCompactUnicodeObject) == 72, "str layouts");
_Static_assert(offsetof(PyBytesObject, ob_sval) == 32, "bytes data offset");

// PyEval_GetFrame returns a borrowed reference, so nothing is released here, but it may have to
// create the frame object first and so can allocate. The caller needs the GIL.
_PyInterpreterFrame* get_current_python_frame(void) {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == NULL) return NULL;
  return frame->f_frame;
}

// Every call uses up another index, so the result should be kept. It is negative when none are
// left, which PyCode_GetExtraFast answers with NULL.
long get_python_code_index(void) { return (long)_PyEval_RequestCodeExtraIndex(NULL); }

// The layout CPython 3.11 gives co_extra (private to Objects/codeobject.c).
typedef struct {
  Py_ssize_t ce_size;
  // Declared with one element, but ce_size tells how many really follow.
  void* ce_extras[1];
} CodeObjectExtra;

// The type of `code` is not checked. With a ce_size of 2, index 2 gives NULL, just like a slot
// that was never set.
void* PyCode_GetExtraFast(PyObject* code, long index) {
  CodeObjectExtra* extra = (CodeObjectExtra*)((PyCodeObject*)code)->co_extra;
  if (extra == NULL || index < 0 || index >= extra->ce_size) return NULL;
  return extra->ce_extras[index];
}

void decode_unicode_state(uint32_t state, unsigned* kind, bool* compact, bool* ascii) {
  // Only the state word is filled in; the other fields stay uninitialised and must not be read.
  // Going through the real bit-field leaves the bit positions to the compiler: on x86-64, 0xE4
  // gives kind 1, compact and ascii.
  PyASCIIObject object;
  _Static_assert(sizeof object.state == sizeof state, "str state word");
  memcpy(&object.state, &state, sizeof state);
  *kind = object.state.kind;
  *compact = object.state.compact;
  *ascii = object.state.ascii;
}

// False means the runtime has no lock yet, and then unlock_thread_states must not be called. The
// lock is not recursive: creating or deleting a thread state while holding it deadlocks.
bool lock_thread_states(void) {
  PyThread_type_lock lock = _PyRuntime.interpreters.mutex;
  if (lock == NULL) return false;
  PyThread_acquire_lock(lock, WAIT_LOCK);
  return true;
}

void unlock_thread_states(void) { PyThread_release_lock(_PyRuntime.interpreters.mutex); }

// CALL and BINARY_SUBSCR_GETITEM set the caller's prev_instr to the last
// unit of their inline cache before they push the callee's frame.
_Static_assert(CALL_OPCODE_BEFORE_PREV_INSTR == 2 * INLINE_CACHE_ENTRIES_CALL, "CALL's cache");
// Equal cache sizes let one distance serve both opcodes: with 4 entries of 2 bytes, the opcode
// lies 8 bytes before prev_instr.
_Static_assert(INLINE_CACHE_ENTRIES_BINARY_SUBSCR == INLINE_CACHE_ENTRIES_CALL, "BINARY_SUBSCR's cache");

// True means the opcode can push a frame, not that it did: CALL also runs C functions.
bool pushes_a_frame_inline(uint8_t opcode) {
  return opcode == CALL || opcode == CALL_ADAPTIVE || opcode == CALL_PY_EXACT_ARGS ||
         opcode == CALL_PY_WITH_DEFAULTS || opcode == BINARY_SUBSCR_GETITEM;
}

GilWaitAddresses gil_wait_addresses(void) {
  // The runtime is a static object, so these ranges stay fixed for the life of the process; each
  // end is exclusive.
  struct _gil_runtime_state* gil = &_PyRuntime.ceval.gil;
  GilWaitAddresses addresses = {(uintptr_t)&gil->cond, (uintptr_t)&gil->cond + sizeof gil->cond,
                                (uintptr_t)&gil->mutex, (uintptr_t)&gil->mutex + sizeof gil->mutex};
  return addresses;
}

uintptr_t gil_holder_state(void) {
  struct _gil_runtime_state* gil = &_PyRuntime.ceval.gil;
  // last_holder keeps its value after the GIL is released, so it counts only while locked is set.
  // The two relaxed loads are no snapshot: the holder may change in between.
  if (!_Py_atomic_load_relaxed(&gil->locked)) return 0;
  return (uintptr_t)_Py_atomic_load_relaxed(&gil->last_holder);
}

bool c_code_check_python_version(int major, int minor) {
  // Compares with the headers used at build time; the micro version is ignored.
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}
