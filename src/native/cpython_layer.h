#pragma once

// The thin layer compiled against the CPython 3.11 headers, including the
// interpreter's internal ones. Everything that reads interpreter structures
// by layout goes through here or through the offsets checked here.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _object PyObject;
typedef struct _PyInterpreterFrame _PyInterpreterFrame;

// The interpreter frame of the calling thread's current Python frame, or
// null when the thread runs no Python code. Needs the GIL.
_PyInterpreterFrame* get_current_python_frame(void);

// _PyEval_RequestCodeExtraIndex with no free function.
long get_python_code_index(void);

// The code object's extra slot `index`, or null when the code object has no
// extra storage or too few slots. Never sets a Python error.
void* PyCode_GetExtraFast(PyObject* code, long index);

// True exactly when (major, minor) is the version of the headers this layer
// was compiled with.
bool c_code_check_python_version(int major, int minor);

// The kind (1, 2 or 4 bytes a character), compactness and ASCII-ness a str
// object's state word says, read as the headers lay its bit fields out.
void decode_unicode_state(uint32_t state, unsigned* kind, bool* compact, bool* ascii);

// The lock the interpreter holds while it adds a thread state to its list or
// takes one out (and so before it frees one). False when the runtime has no
// such lock (before start-up, after finalisation): nothing is held then.
// Only inside a running interpreter.
bool lock_thread_states(void);
void unlock_thread_states(void);

// Where a thread that waits to take the GIL sleeps: the bytes of the GIL's
// condition variable and of its mutex, in this process.
typedef struct {
  uintptr_t condition, condition_end, mutex, mutex_end;
} GilWaitAddresses;
GilWaitAddresses gil_wait_addresses(void);

// A frame the evaluation loop pushes itself (not the first of a loop) was
// pushed by its caller's call instruction, whose opcode stands this many
// bytes before the caller's prev_instr (past the instruction's inline cache).
#define CALL_OPCODE_BEFORE_PREV_INSTR 8
// True for the opcodes that push a Python frame without leaving the loop.
bool pushes_a_frame_inline(uint8_t opcode);

// The thread state that holds the GIL now, or 0 when nobody does. A plain
// read of two words another thread changes: a hint, never a handle.
uintptr_t gil_holder_state(void);

#ifdef __cplusplus
}
#endif

// Layout of the CPython 3.11 structures read directly on hot paths. The C
// layer checks these against the real headers at compile time.
#ifdef __cplusplus
namespace corvelant::cpython311 {
inline constexpr uintptr_t OBJECT_TYPE = 8;
inline constexpr uintptr_t VAROBJECT_SIZE = 16;

// _PyInterpreterFrame
inline constexpr uintptr_t FRAME_F_CODE = 32;
inline constexpr uintptr_t FRAME_PREVIOUS = 48;
inline constexpr uintptr_t FRAME_PREV_INSTR = 56;
inline constexpr uintptr_t FRAME_IS_ENTRY = 68;
inline constexpr uintptr_t FRAME_OWNER = 69;
// The frame's fixed part, and its size in words beside locals and stack.
inline constexpr uintptr_t FRAME_HEADER_SIZE = 72;
inline constexpr uintptr_t FRAME_SPECIALS_WORDS = 9;
inline constexpr char FRAME_OWNED_BY_THREAD = 0;
inline constexpr char FRAME_OWNED_BY_GENERATOR = 1;
inline constexpr char FRAME_OWNED_BY_FRAME_OBJECT = 2;

// PyThreadState and its _PyCFrame
inline constexpr uintptr_t TSTATE_INTERP = 16;
inline constexpr uintptr_t TSTATE_CFRAME = 56;
inline constexpr uintptr_t TSTATE_NATIVE_THREAD_ID = 160;
inline constexpr uintptr_t TSTATE_DATASTACK_CHUNK = 296;
inline constexpr uintptr_t TSTATE_DATASTACK_TOP = 304;
inline constexpr uintptr_t TSTATE_DATASTACK_LIMIT = 312;
inline constexpr uintptr_t CFRAME_CURRENT_FRAME = 8;

// _PyStackChunk
inline constexpr uintptr_t CHUNK_PREVIOUS = 0;
inline constexpr uintptr_t CHUNK_SIZE = 8;
inline constexpr uintptr_t CHUNK_TOP = 16;
inline constexpr uintptr_t CHUNK_DATA = 24;

// PyCodeObject. From co_consts to co_exceptiontable and from co_argcount
// to co_linetable nothing changes while the object lives.
inline constexpr uintptr_t CODE_FLAGS = 48;
inline constexpr uintptr_t CODE_ARGCOUNT = 56;
inline constexpr uintptr_t CODE_WEAKREFLIST = 144;
inline constexpr uintptr_t CODE_STACKSIZE = 68;
inline constexpr uintptr_t CODE_FIRSTLINENO = 72;
inline constexpr uintptr_t CODE_NLOCALSPLUS = 76;
inline constexpr uintptr_t CODE_FILENAME = 112;
inline constexpr uintptr_t CODE_NAME = 120;
inline constexpr uintptr_t CODE_QUALNAME = 128;
inline constexpr uintptr_t CODE_LINETABLE = 136;
inline constexpr uintptr_t CODE_FIRSTTRACEABLE = 168;
inline constexpr uintptr_t CODE_EXTRA = 176;
inline constexpr uintptr_t CODE_CODE_ADAPTIVE = 184;

// str (PyASCIIObject, PyCompactUnicodeObject) and bytes
inline constexpr uintptr_t UNICODE_LENGTH = 16;
inline constexpr uintptr_t UNICODE_STATE = 32;
inline constexpr uintptr_t UNICODE_ASCII_DATA = 48;
inline constexpr uintptr_t UNICODE_COMPACT_DATA = 72;
inline constexpr uintptr_t BYTES_DATA = 32;
}  // namespace corvelant::cpython311
#endif
