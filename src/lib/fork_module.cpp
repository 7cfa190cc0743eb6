// The _corvelant_fork extension module: the os.fork hook that tells a fork
// without exec from one that execs.
#include "src/fork/fork_handlers.h"
#include "src/lib/python_boundary.h"

namespace corvelant::lib {
namespace {

PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
  fork::before_fork_without_execve();
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"before_fork_without_execve", &py_before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_corvelant_fork", nullptr, -1, methods};

}  // namespace
}  // namespace corvelant::lib

extern "C" [[gnu::visibility("default")]] PyObject* PyInit__corvelant_fork() {
  return PyModule_Create(&corvelant::lib::module_def);
}
