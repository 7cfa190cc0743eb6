// The _corvelant_child_ipc extension module: draining a child's command
// queue at exit.
#include "src/diagnostics/profiling_broken.h"
#include "src/lib/python_boundary.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/python/gil.h"

namespace corvelant::lib {
namespace {

PyObject* py_clear_child_ipc_queue(PyObject*, PyObject*) {
  return python_boundary([] {
    // With profiling broken the queue is left alone and Python still gets None, so the child's
    // exit goes on normally.
    if (ProfilingBroken::is_broken()) return none();
    {
      // The inner scope ends before none() runs: other Python threads can run during the shutdown,
      // and the GIL is held again when the result is made.
      python::GilRelease release;
      memory::update_state().shutdown();
    }
    return none();
  });
}

PyMethodDef methods[] = {
    {"clear_child_ipc_queue", &py_clear_child_ipc_queue, METH_NOARGS,
     "clear_child_ipc_queue()\n--\n\nTry to clear out the child's IPC queue to be sent to parent; to be run at\n"
     "child process shutdown."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_corvelant_child_ipc", nullptr, -1, methods};

}  // namespace
}  // namespace corvelant::lib

extern "C" [[gnu::visibility("default")]] PyObject* PyInit__corvelant_child_ipc() {
  return PyModule_Create(&corvelant::lib::module_def);
}
