#ifndef CORVELANT_NATIVE_TRASHCAN_H
#define CORVELANT_NATIVE_TRASHCAN_H

// The interpreter's trashcan, for a deallocator that stands in for a type's
// own: it breaks a chain of nested deallocations into pieces so that the C
// stack stays shallow. Its common case is inline here, since a dealloc is
// the hottest path there is; past the nesting limit the interpreter's own
// functions decide, so a different limit of theirs still holds.
//
// For C files built with Py_BUILD_CORE, with the GIL held.
#include <Python.h>
#include <internal/pycore_pystate.h>

#define TRASHCAN_NESTING_LIMIT 50

// The thread state, or NULL when `op` was put aside to be freed later.
static inline PyThreadState* enter_trashcan(PyObject* op) {
  PyThreadState* tstate = _PyThreadState_GET();
  if (tstate->trash_delete_nesting < TRASHCAN_NESTING_LIMIT) {
    ++tstate->trash_delete_nesting;
    return tstate;
  }
  PyObject_GC_UnTrack(op);  // the trashcan chains objects through their collector links
  return _PyTrash_begin(tstate, op) ? NULL : tstate;
}

static inline void leave_trashcan(PyThreadState* tstate) {
  if (tstate->trash_delete_later != NULL && tstate->trash_delete_nesting <= 1) {
    _PyTrash_end(tstate);
  } else {
    --tstate->trash_delete_nesting;
  }
}

#endif
