// The _corvelant_fork extension module: the os.fork hook that tells a fork
// without exec from one that execs.
#include <cstring>

#include "src/fork/fork_handlers.h"
#include "src/lib/python_boundary.h"

namespace corvelant::lib {
namespace {

PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
  fork::before_fork_without_execve();
  Py_RETURN_NONE;
}

bool text_is(PyObject* text, const char* expected) {
  const char* value = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
  if (!value) PyErr_Clear();
  return value && std::strcmp(value, expected) == 0;
}

// os.fork's before-fork hook, a builtin so that no frame of ours runs where
// the program's tracers would see it. subprocess forks only to exec
// (running preexec_fn in between, which is what calls the hook): such a
// child is left alone like any other that execs.
PyObject* py_before_fork(PyObject*, PyObject*) {
  PyFrameObject* caller = PyEval_GetFrame();  // borrowed: whoever called os.fork
  if (caller) {
    PyCodeObject* code = PyFrame_GetCode(caller);
    PyObject* globals = PyFrame_GetGlobals(caller);
    const bool subprocess = text_is(code->co_name, "_execute_child") &&
                            text_is(PyDict_GetItemString(globals, "__name__"), "subprocess");
    Py_DECREF(code);
    Py_DECREF(globals);
    if (subprocess) Py_RETURN_NONE;
  }
  fork::before_fork_without_execve();
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"before_fork_without_execve", &py_before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {"before_fork", &py_before_fork, METH_NOARGS,
     "before_fork()\n--\n\nos.fork's hook: prepare the child unless subprocess forks it to exec."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_corvelant_fork", nullptr, -1, methods};

}  // namespace
}  // namespace corvelant::lib

extern "C" [[gnu::visibility("default")]] PyObject* PyInit__corvelant_fork() {
  return PyModule_Create(&corvelant::lib::module_def);
}
