#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_pystate.h>

#include "src/native/free_lists.h"

#if PyTuple_NFREELISTS <= 0 || PyList_MAXFREELIST <= 0 || PyDict_MAXFREELIST <= 0 || PyFloat_MAXFREELIST <= 0
#error "an interpreter built without free lists needs none of this"
#endif

static destructor ORIGINAL_LIST_DEALLOC = NULL;
static destructor ORIGINAL_DICT_DEALLOC = NULL;

// Frees what the linked lists hold and fills their counts, so that nothing
// is pushed or popped until a collection clears the counts again.
static void settle_linked_lists(PyInterpreterState* interp) {
  struct _Py_tuple_state* tuples = &interp->tuple;
  for (int i = 0; i < PyTuple_NFREELISTS; i++) {
    PyTupleObject* item = tuples->free_list[i];
    tuples->free_list[i] = NULL;
    while (item != NULL) {
      PyTupleObject* next = (PyTupleObject*)item->ob_item[0];
      PyObject_GC_Del(item);
      item = next;
    }
    tuples->numfree[i] = PyTuple_MAXFREELIST;
  }
  struct _Py_float_state* floats = &interp->float_state;
  PyFloatObject* number = floats->free_list;
  floats->free_list = NULL;
  while (number != NULL) {
    PyFloatObject* next = (PyFloatObject*)Py_TYPE(number);
    PyObject_Free(number);
    number = next;
  }
  floats->numfree = PyFloat_MAXFREELIST;
}

static inline int linked_lists_settled(const PyInterpreterState* interp) {
  // A collection resets every count together, so the first tells.
  return interp->tuple.numfree[0] == PyTuple_MAXFREELIST && interp->tuple.free_list[0] == NULL &&
         interp->float_state.numfree == PyFloat_MAXFREELIST && interp->float_state.free_list == NULL;
}

static inline void empty_array_lists(PyInterpreterState* interp) {
  struct _Py_list_state* lists = &interp->list;
  while (lists->numfree > 0) PyObject_GC_Del(lists->free_list[--lists->numfree]);
  struct _Py_dict_state* dicts = &interp->dict_state;
  while (dicts->numfree > 0) PyObject_GC_Del(dicts->free_list[--dicts->numfree]);
  while (dicts->keys_numfree > 0) PyObject_Free(dicts->keys_free_list[--dicts->keys_numfree]);
}

static inline void after_dealloc(void) {
  PyInterpreterState* interp = _PyInterpreterState_GET();
  empty_array_lists(interp);
  if (!linked_lists_settled(interp)) settle_linked_lists(interp);
}

// The original deallocators leave deep chains to the trashcan only when
// they are the type's own slot; as wrappers we do it for them, on the same
// condition, so that freeing a million nested lists needs no deeper C stack
// than bare. The object leaves the collector first, as the trashcan needs.
static inline void dealloc_and_empty(PyObject* op, PyTypeObject* type, destructor original) {
  PyObject_GC_UnTrack(op);
  Py_TRASHCAN_BEGIN_CONDITION(op, Py_IS_TYPE(op, type))
  original(op);
  after_dealloc();
  Py_TRASHCAN_END
}

static void list_dealloc_and_empty(PyObject* op) { dealloc_and_empty(op, &PyList_Type, ORIGINAL_LIST_DEALLOC); }

static void dict_dealloc_and_empty(PyObject* op) { dealloc_and_empty(op, &PyDict_Type, ORIGINAL_DICT_DEALLOC); }

void keep_free_lists_empty(void) {
  if (ORIGINAL_LIST_DEALLOC != NULL) return;
  ORIGINAL_LIST_DEALLOC = PyList_Type.tp_dealloc;
  ORIGINAL_DICT_DEALLOC = PyDict_Type.tp_dealloc;
  PyList_Type.tp_dealloc = list_dealloc_and_empty;
  PyDict_Type.tp_dealloc = dict_dealloc_and_empty;
  PyInterpreterState* interp = _PyInterpreterState_GET();
  empty_array_lists(interp);
  settle_linked_lists(interp);
}

void settle_free_lists(void) {
  if (ORIGINAL_LIST_DEALLOC == NULL) return;
  // Late in finalization the GIL check answers yes without a thread state.
  PyThreadState* tstate = _PyThreadState_GET();
  if (tstate == NULL || tstate->interp == NULL) return;
  if (!linked_lists_settled(tstate->interp)) settle_linked_lists(tstate->interp);
}
