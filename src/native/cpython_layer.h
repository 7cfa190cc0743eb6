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

#ifdef __cplusplus
}
#endif

// Layout of the CPython 3.11 structures read directly on hot paths. The C
// layer checks these against the real headers at compile time.
#ifdef __cplusplus
namespace corvelant::cpython311 {
inline constexpr uintptr_t FRAME_F_CODE = 32;
inline constexpr uintptr_t FRAME_PREV_INSTR = 56;
inline constexpr uintptr_t TSTATE_CFRAME = 56;
inline constexpr uintptr_t CFRAME_CURRENT_FRAME = 8;
inline constexpr uintptr_t CODE_FIRSTLINENO = 72;
inline constexpr uintptr_t CODE_EXTRA = 176;
inline constexpr uintptr_t CODE_CODE_ADAPTIVE = 184;
}  // namespace corvelant::cpython311
#endif
