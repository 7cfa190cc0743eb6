#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#include <stddef.h>

#include "src/native/cpython_layer.h"

_Static_assert(offsetof(_PyInterpreterFrame, f_code) == 32, "f_code offset");
_Static_assert(offsetof(_PyInterpreterFrame, prev_instr) == 56, "prev_instr offset");
_Static_assert(offsetof(PyThreadState, cframe) == 56, "cframe offset");
_Static_assert(offsetof(_PyCFrame, current_frame) == 8, "current_frame offset");
_Static_assert(offsetof(PyCodeObject, co_firstlineno) == 72, "co_firstlineno offset");
_Static_assert(offsetof(PyCodeObject, co_extra) == 176, "co_extra offset");
_Static_assert(offsetof(PyCodeObject, co_code_adaptive) == 184, "co_code_adaptive offset");

_PyInterpreterFrame* get_current_python_frame(void) {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == NULL) return NULL;
  return frame->f_frame;
}

long get_python_code_index(void) { return (long)_PyEval_RequestCodeExtraIndex(NULL); }

// The layout CPython 3.11 gives co_extra (private to Objects/codeobject.c).
typedef struct {
  Py_ssize_t ce_size;
  void* ce_extras[1];
} CodeObjectExtra;

void* PyCode_GetExtraFast(PyObject* code, long index) {
  CodeObjectExtra* extra = (CodeObjectExtra*)((PyCodeObject*)code)->co_extra;
  if (extra == NULL || index < 0 || index >= extra->ce_size) return NULL;
  return extra->ce_extras[index];
}

bool c_code_check_python_version(int major, int minor) {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}
