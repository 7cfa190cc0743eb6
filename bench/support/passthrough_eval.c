// A frame-evaluation function that only forwards to the interpreter's own:
// the floor that any frame hook pays on CPython 3.11 (installing one stops
// the interpreter from inlining Python-to-Python calls).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* passthrough(PyThreadState* tstate, struct _PyInterpreterFrame* frame, int throw_flag) {
  return _PyEval_EvalFrameDefault(tstate, frame, throw_flag);
}

__attribute__((visibility("default"))) void install_passthrough_eval(void) {
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), passthrough);
}
