#ifndef CORVELANT_NATIVE_FREE_LIST_HOLES_H
#define CORVELANT_NATIVE_FREE_LIST_HOLES_H

// The holes on the watched free lists (free_lists.h): a marked push is
// taken off again, and what lay below it on its list is set aside, so that
// the pop that would have taken it finds the list empty and asks the
// allocator. Only the main interpreter's lists get holes. With the GIL held.
// For C files built with Py_BUILD_CORE.
#include <Python.h>
#include <internal/pycore_interp.h>

#include "src/native/free_lists.h"

static inline size_t tuple_bytes(int index) {
  return sizeof(PyGC_Head) + (size_t)_PyObject_VAR_SIZE(&PyTuple_Type, index + 1);
}
#define LIST_BYTES (sizeof(PyGC_Head) + sizeof(PyListObject))
#define DICT_BYTES (sizeof(PyGC_Head) + sizeof(PyDictObject))

// The list and dict lists are arrays counted from the bottom; the tuple
// lists are linked through their first item.
enum array_kind { LIST_ARRAY, DICT_ARRAY };
struct array_list {
  void** items;
  int* numfree;
  int max;
  enum array_kind kind;
  PyTypeObject* type;  // of the objects on it
  size_t bytes;  // what the allocator is asked for one of them
};

static inline struct array_list lists_of(PyInterpreterState* interp) {
  struct array_list list = {(void**)interp->list.free_list, &interp->list.numfree, PyList_MAXFREELIST,
                            LIST_ARRAY, &PyList_Type, LIST_BYTES};
  return list;
}

static inline struct array_list dicts_of(PyInterpreterState* interp) {
  struct array_list list = {(void**)interp->dict_state.free_list, &interp->dict_state.numfree,
                            PyDict_MAXFREELIST, DICT_ARRAY, &PyDict_Type, DICT_BYTES};
  return list;
}

// Holes are left on `main`'s lists from now on.
void start_free_list_holes(PyInterpreterState* main);

// Whether a push onto `interp`'s tuple list `index`, or onto `list`, that
// holds a mark may leave a hole there.
int tuple_hole_may_be_left(PyInterpreterState* interp, int index);
int array_hole_may_be_left(PyInterpreterState* interp, const struct array_list* list);

// The marked object just taken off the head of tuple list `index`, or off
// the top of `list`, leaves a hole: the rest of the list is set aside.
void leave_tuple_hole(PyInterpreterState* interp, int index);
void leave_array_hole(const struct array_list* list);

// What the claims on holes (free_list_claims.h) ask, for requests of `size`
// bytes:
// whether a hole of that size waits on a list drained down to it;
int free_list_hole_reached(size_t size);
// a pop of a `type` object reached its hole, which is put back (false when
// no hole of that type and size waits);
int free_list_pop_reached_hole(PyTypeObject* type, size_t size);
// some other object took a hole of that size.
void free_list_wrong_take(size_t size);

#endif
