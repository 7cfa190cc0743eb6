/*
 * Builds a small Python class whose three instances mirror the C++ enum, and turns such instances
 * back into enum values. The class is created on first request and cached in an atomic pointer;
 * the reverse lookup and the comparison read that same pointer. Until the class exists, no object
 * is recognised as a mode.
 */
#include "src/lib/initialization_mode.h"

#include <atomic>

namespace corvelant::lib {
namespace {

struct ModeObject {
  PyObject_HEAD
  int value;
};

// Indexed by the enum's numeric value, so the order must match InitializationMode: value 2 gives
// "ChildProcessPostFork".
constexpr const char* NAMES[] = {"ParentProcessSingleJob", "ParentProcessMultipleJobs", "ChildProcessPostFork"};

std::atomic<PyObject*> mode_type{nullptr};

PyObject* mode_repr(PyObject* self) {
  return PyUnicode_FromFormat("InitializationMode.%s", NAMES[reinterpret_cast<ModeObject*>(self)->value]);
}

PyObject* mode_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<ModeObject*>(self)->value); }

// Equals Python's own hash of the integers 0 to 2, as it must, because an instance compares equal
// to its integer.
Py_hash_t mode_hash(PyObject* self) { return reinterpret_cast<ModeObject*>(self)->value; }

// Equality and inequality with another instance or an integer, by value;
// every other comparison is not implemented.
PyObject* mode_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long mine = reinterpret_cast<ModeObject*>(self)->value;
  long theirs;
  if (auto mode = initialization_mode_of(other)) {
    theirs = static_cast<long>(*mode);
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    theirs = PyLong_AsLongAndOverflow(other, &overflow);
    // An integer too big for a long becomes -1, which matches no mode, so the comparison gives
    // unequal instead of raising.
    if (overflow) theirs = -1;
    if (theirs == -1 && PyErr_Occurred()) return nullptr;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = mine == theirs;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* new_instance(PyTypeObject* type, int value) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj) reinterpret_cast<ModeObject*>(obj)->value = value;
  return obj;
}

PyObject* create_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("How we're initializing Corvelant.")},
      {Py_tp_repr, reinterpret_cast<void*>(&mode_repr)},
      {Py_tp_str, reinterpret_cast<void*>(&mode_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(&mode_hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&mode_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(&mode_int)},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "_corvelant_setup.InitializationMode", sizeof(ModeObject), 0, Py_TPFLAGS_DEFAULT, slots,
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return nullptr;
  // The bound must follow the length of NAMES. Setting the attribute takes its own reference, so
  // the local one is dropped either way.
  for (int value = 0; value < 3; ++value) {
    PyObject* instance = new_instance(reinterpret_cast<PyTypeObject*>(type), value);
    if (!instance || PyObject_SetAttrString(type, NAMES[value], instance) < 0) {
      Py_XDECREF(instance);
      Py_DECREF(type);
      return nullptr;
    }
    Py_DECREF(instance);
  }
  return type;
}

}  // namespace

PyObject* initialization_mode_type() {
  PyObject* type = mode_type.load();
  if (!type) {
    type = create_type();
    // A failed creation stores null, so the next call tries again. Callers get the cache's own
    // reference and must not release it.
    mode_type.store(type);
  }
  return type;
}

std::optional<InitializationMode> initialization_mode_of(PyObject* object) {
  PyObject* type = mode_type.load();
  if (!type || !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) return std::nullopt;
  return static_cast<InitializationMode>(reinterpret_cast<ModeObject*>(object)->value);
}

}  // namespace corvelant::lib
