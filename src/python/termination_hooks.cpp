#include "src/python/termination_hooks.h"

#include <atomic>

#include "src/python/gil.h"
#include "src/python/py_ref.h"

namespace corvelant::python {
namespace {

PyObject* HOOKS = nullptr;  // a list, made on first use; never freed
// Read without the GIL: a job without hooks takes the GIL only for good,
// so no other thread of the program runs between the signal and the report.
std::atomic<bool> HAS_HOOKS{false};

}  // namespace

PyObject* add_before_termination_hook(PyObject* hook) {
  if (!PyCallable_Check(hook)) {
    PyErr_SetString(PyExc_TypeError, "before_termination_report(hook): hook must be callable");
    return nullptr;
  }
  if (!HOOKS && !(HOOKS = PyList_New(0))) return nullptr;
  if (PyList_Append(HOOKS, hook) < 0) return nullptr;
  HAS_HOOKS.store(true);
  Py_RETURN_NONE;
}

void run_before_termination_hooks() noexcept {
  if (!HAS_HOOKS.exchange(false) || !python_is_running()) return;
  GilGuard gil;
  if (!HOOKS) return;
  PyRef hooks = PyRef::steal(HOOKS);
  HOOKS = nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hooks.get()); ++i) {
    PyRef result = PyRef::steal(PyObject_CallNoArgs(PyList_GET_ITEM(hooks.get(), i)));
    if (!result) PyErr_Clear();
  }
}

}  // namespace corvelant::python
