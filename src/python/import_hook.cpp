/*
 * Keeps callbacks by module name in one dictionary, each to be run once its module's code has
 * finished. await_import creates the finder on demand; find_spec takes an awaited name out, gets
 * the spec from the other finders and puts an AfterExec object in place of the loader's
 * exec_module, which runs the original and then the callback. HOOK, the two types and the
 * dictionary have no lock of their own and rely on the GIL.
 */
#include "src/python/import_hook.h"

#include "src/python/py_ref.h"

namespace corvelant::python {
namespace {

struct ImportHook {
  PyObject_HEAD
  PyObject* awaited;  // module name -> callback(module)
};

// A loader's exec_module, then the callback: the module's own code runs as
// it would (seen by the program's tracers), ours unseen.
struct AfterExec {
  PyObject_HEAD
  PyObject* exec_module;
  PyObject* callback;
};

PyObject* HOOK_TYPE = nullptr;
PyObject* AFTER_EXEC_TYPE = nullptr;
PyObject* HOOK = nullptr;  // the one instance, while in sys.meta_path

// Our own Python code runs with the thread's tracing and profiling paused.
class Untraced {
 public:
  Untraced() : thread_(PyThreadState_Get()) { PyThreadState_EnterTracing(thread_); }
  ~Untraced() { PyThreadState_LeaveTracing(thread_); }
  Untraced(const Untraced&) = delete;
  Untraced& operator=(const Untraced&) = delete;

 private:
  PyThreadState* thread_;
};

// exec_module was fetched already bound to its loader, so `args` normally holds just the module,
// which the callback then gets. When the load raises, null goes back with the error still set and
// the callback is not run.
PyObject* after_exec_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* after = reinterpret_cast<AfterExec*>(self);
  PyRef result = PyRef::steal(PyObject_Call(after->exec_module, args, kwargs));
  if (!result || PyTuple_GET_SIZE(args) != 1) return result.release();
  {
    Untraced untraced;
    PyRef done = PyRef::steal(PyObject_CallOneArg(after->callback, PyTuple_GET_ITEM(args, 0)));
    // The program's import succeeded; our step failing must not fail it.
    if (!done) PyErr_Clear();
  }
  return result.release();
}

void after_exec_dealloc(PyObject* self) {
  auto* after = reinterpret_cast<AfterExec*>(self);
  Py_XDECREF(after->exec_module);
  Py_XDECREF(after->callback);
  // Each instance of a heap type holds a reference to it, given back last because tp_free is still
  // reached through the type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot AFTER_EXEC_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&after_exec_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(&after_exec_call)},
    {0, nullptr},
};

PyType_Spec AFTER_EXEC_SPEC = {"AfterExec", sizeof(AfterExec), 0, Py_TPFLAGS_DEFAULT, AFTER_EXEC_SLOTS};

// What the finders after `self` find for the module, asked as the import
// would have asked them.
PyRef spec_from_the_others(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
  if (!meta_path || !PyList_Check(meta_path)) return PyRef::borrow(Py_None);
  // A copy, since a finder may change sys.meta_path while it is being asked.
  PyRef finders = PyRef::steal(PySequence_List(meta_path));
  if (!finders) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(finders.get()); ++i) {
    PyObject* finder = PyList_GET_ITEM(finders.get(), i);
    if (finder == self) continue;
    PyRef find = PyRef::steal(PyObject_GetAttrString(finder, "find_spec"));
    if (!find) {
      PyErr_Clear();
      continue;
    }
    PyRef spec = PyRef::steal(PyObject_Vectorcall(find.get(), args, static_cast<size_t>(count), nullptr));
    // Null means the finder raised: its error stays set and fails the import, as it would without
    // the hook. None moves on to the next finder.
    if (!spec || spec.get() != Py_None) return spec;
  }
  return PyRef::borrow(Py_None);
}

// Has the found module's loader call `callback(module)` once it has run it.
void follow_the_load(PyObject* spec, PyObject* callback) {
  // A failure from here on is cleared and leaves the import as it was, only without the callback.
  // A namespace package's spec may have None as its loader and ends here too.
  PyRef loader = PyRef::steal(PyObject_GetAttrString(spec, "loader"));
  PyRef exec_module = loader && loader.get() != Py_None
                          ? PyRef::steal(PyObject_GetAttrString(loader.get(), "exec_module"))
                          : PyRef();
  if (!exec_module) {
    PyErr_Clear();
    return;
  }
  if (!AFTER_EXEC_TYPE && !(AFTER_EXEC_TYPE = PyType_FromSpec(&AFTER_EXEC_SPEC))) {
    PyErr_Clear();
    return;
  }
  auto* after = PyObject_New(AfterExec, reinterpret_cast<PyTypeObject*>(AFTER_EXEC_TYPE));
  if (!after) {
    PyErr_Clear();
    return;
  }
  // PyObject_New leaves these fields unset, so both are filled before a PyRef owns the object and
  // could run its dealloc.
  after->exec_module = exec_module.release();
  after->callback = Py_NewRef(callback);
  PyRef wrapper = PyRef::steal(reinterpret_cast<PyObject*>(after));
  // Set on a loader instance, the attribute hides the class's method; the wrapper is no
  // descriptor, so it gets no extra self argument.
  if (PyObject_SetAttrString(loader.get(), "exec_module", wrapper.get()) < 0) PyErr_Clear();
}

void leave_meta_path() {
  PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
  if (meta_path && PyList_Check(meta_path)) {
    // Backwards, so that a deletion does not shift entries still to be looked at.
    for (Py_ssize_t i = PyList_GET_SIZE(meta_path) - 1; i >= 0; --i) {
      if (PyList_GET_ITEM(meta_path, i) == HOOK) PySequence_DelItem(meta_path, i);
    }
  }
  PyErr_Clear();
  Py_CLEAR(HOOK);
}

PyObject* find_spec(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
  if (count < 1 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0) || !PyUnicode_Check(args[0])) Py_RETURN_NONE;
  auto* hook = reinterpret_cast<ImportHook*>(self);
  PyObject* callback = PyDict_GetItemWithError(hook->awaited, args[0]);  // borrowed
  if (!callback) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  // Deleting the entry drops the dictionary's reference to the callback.
  PyRef held = PyRef::borrow(callback);
  // Done before the others are asked, so a nested lookup of the same name gets None here. With
  // only "threading" awaited, the dictionary is now empty and the hook leaves before any other
  // finder runs.
  if (PyDict_DelItem(hook->awaited, args[0]) < 0) return nullptr;
  PyRef keep_self = PyRef::borrow(self);
  // A finder that has already left must not take out its successor, hence the comparison with
  // HOOK.
  if (PyDict_GET_SIZE(hook->awaited) == 0 && self == HOOK) leave_meta_path();
  PyRef spec = spec_from_the_others(self, args, count);
  if (spec && spec.get() != Py_None) follow_the_load(spec.get(), held.get());
  return spec.release();
}

void dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<ImportHook*>(self)->awaited);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef METHODS[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&find_spec)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

PyType_Spec SPEC = {"ImportHook", sizeof(ImportHook), 0, Py_TPFLAGS_DEFAULT, SLOTS};

}  // namespace

// A second call for a name still awaited replaces its callback. A name already in sys.modules is
// not looked up through the finders, so its callback just waits.
PyObject* await_import(PyObject* name, PyObject* callback) {
  if (!PyUnicode_Check(name) || !PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "await_import(name, find_spec): a str and a callable");
    return nullptr;
  }
  if (!HOOK_TYPE && !(HOOK_TYPE = PyType_FromSpec(&SPEC))) return nullptr;
  if (!HOOK) {
    PyRef awaited = PyRef::steal(PyDict_New());
    if (!awaited) return nullptr;
    auto* hook = PyObject_New(ImportHook, reinterpret_cast<PyTypeObject*>(HOOK_TYPE));
    if (!hook) return nullptr;
    hook->awaited = awaited.release();
    HOOK = reinterpret_cast<PyObject*>(hook);
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    if (!meta_path || !PyList_Check(meta_path) || PyList_Insert(meta_path, 0, HOOK) < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "sys.meta_path is not a list");
      // Left null, so the next call tries the insertion again instead of filling a finder nobody
      // asks.
      Py_CLEAR(HOOK);
      return nullptr;
    }
  }
  if (PyDict_SetItem(reinterpret_cast<ImportHook*>(HOOK)->awaited, name, callback) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace corvelant::python
