#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_pystate.h>

#include "src/native/free_lists.h"
#include "src/native/free_list_claims.h"
#include "src/native/free_list_holes.h"
#include "src/native/trashcan.h"

#if PyTuple_NFREELISTS <= 0 || PyList_MAXFREELIST <= 0 || PyDict_MAXFREELIST <= 0 || PyFloat_MAXFREELIST <= 0
#error "an interpreter built without free lists needs none of this"
#endif

// Small sampled blocks are page-aligned (sampled_blocks.h); a pymalloc block
// that happens to be is merely freed rather than pushed.
#define SAMPLED_BLOCK_ALIGNMENT 4096

static destructor ORIGINAL_TUPLE_DEALLOC = NULL;
static destructor ORIGINAL_LIST_DEALLOC = NULL;
static destructor ORIGINAL_DICT_DEALLOC = NULL;
static uint64_t (*DRAW_DISTANCE)(void) = NULL;
// No pop can be sampled (Python's allocator is not hooked): every push is
// freed instead, as a sampled one is.
static int KEEP_EMPTY = 0;

// The pushes' own sample points: a Poisson process over the bytes pushed,
// as the allocator hooks' is over the bytes requested, with their draw.
static int64_t PUSHED_BEFORE_NEXT_MARK = 0;

static inline int maybe_sampled(const void* object) {
  return (((uintptr_t)object - sizeof(PyGC_Head)) & (SAMPLED_BLOCK_ALIGNMENT - 1)) == 0;
}

static inline int must_not_stay(const void* object) { return KEEP_EMPTY || maybe_sampled(object); }

// The common case of a push, inline: no sample point among its bytes and not
// a sampled object. The countdown is shared by every interpreter; only the
// main one's lists get holes.
static inline int push_needs_a_look(const void* object, size_t bytes) {
  PUSHED_BEFORE_NEXT_MARK -= (int64_t)bytes;
  return PUSHED_BEFORE_NEXT_MARK <= 0 || must_not_stay(object);
}

// Whether the push just seen holds a sample point (the next one is drawn).
static inline int take_mark(void) {
  if (PUSHED_BEFORE_NEXT_MARK > 0 || KEEP_EMPTY) return 0;
  PUSHED_BEFORE_NEXT_MARK = (int64_t)DRAW_DISTANCE();
  return 1;
}

// The tuple `op` was just pushed onto list `index`, at its head, and needs
// a look: it is taken off again, and leaves a hole when it holds a mark.
static void look_at_tuple_push(PyInterpreterState* interp, int index, PyTupleObject* op) {
  struct _Py_tuple_state* tuples = &interp->tuple;
  int hole = take_mark() && tuple_hole_may_be_left(interp, index);
  if (!hole && !must_not_stay(op)) return;
  tuples->free_list[index] = (PyTupleObject*)op->ob_item[0];
  tuples->numfree[index]--;
  if (hole) leave_tuple_hole(interp, index);
  PyObject_GC_Del(op);
}

// The same for an object just pushed onto the top of an array list.
static void look_at_array_push(PyInterpreterState* interp, const struct array_list* list, void* object) {
  int hole = take_mark() && array_hole_may_be_left(interp, list);
  if (!hole && !must_not_stay(object)) return;
  --*list->numfree;
  if (hole) leave_array_hole(list);
  PyObject_GC_Del(object);
}

static inline void watch_array_push(PyInterpreterState* interp, const struct array_list* list, void* object) {
  int count = *list->numfree;
  if (count > 0 && list->items[count - 1] == object && push_needs_a_look(object, list->bytes)) {
    look_at_array_push(interp, list, object);
  }
}

// Key tables are freed by resizing unseen, so their list is kept empty:
// emptied after each dict is freed.
static inline void empty_key_tables(PyInterpreterState* interp) {
  struct _Py_dict_state* dicts = &interp->dict_state;
  while (dicts->keys_numfree > 0) PyObject_Free(dicts->keys_free_list[--dicts->keys_numfree]);
}

// Floats are kept from their list by a full count over an empty list.
static void settle_float_list(PyInterpreterState* interp) {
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

static inline void keep_floats_settled(PyInterpreterState* interp) {
  if (interp->float_state.numfree != PyFloat_MAXFREELIST || interp->float_state.free_list != NULL) {
    settle_float_list(interp);
  }
}

// The original deallocators leave deep chains to the interpreter's trashcan
// only when they are the type's own slot; as wrappers we do it for them, on
// the same condition (the exact type: a subclass has a trashcan of its own),
// so that freeing a million nested containers needs no deeper C stack than
// bare.
enum watched { WATCHED_TUPLE, WATCHED_LIST, WATCHED_DICT };

// One shape for the three wrappers; each is this with its constant kind.
static inline __attribute__((always_inline)) void dealloc_watched(PyObject* op, enum watched kind) {
  PyTypeObject* type = kind == WATCHED_TUPLE ? &PyTuple_Type : kind == WATCHED_LIST ? &PyList_Type : &PyDict_Type;
  destructor original = kind == WATCHED_TUPLE  ? ORIGINAL_TUPLE_DEALLOC
                        : kind == WATCHED_LIST ? ORIGINAL_LIST_DEALLOC
                                               : ORIGINAL_DICT_DEALLOC;
  // A claimed object freed before it was looked at is decided now; a
  // confirmed pop is pushed back onto its list as bare.
  if (__builtin_expect(op == corvelant_claimed_object, 0)) free_list_claimed_object_freed(op);
  // Neither a subclass nor the empty tuple (a singleton) is ever pushed.
  Py_ssize_t size = kind == WATCHED_TUPLE ? Py_SIZE(op) : 1;
  if (!Py_IS_TYPE(op, type) || size == 0) {
    original(op);
    return;
  }
  PyThreadState* tstate = enter_trashcan(op);
  if (tstate == NULL) return;
  PyInterpreterState* interp = tstate->interp;
  original(op);
  if (kind == WATCHED_TUPLE) {
    int index = (int)size - 1;
    if (size <= PyTuple_NFREELISTS && interp->tuple.free_list[index] == (PyTupleObject*)op &&
        push_needs_a_look(op, tuple_bytes(index))) {
      look_at_tuple_push(interp, index, (PyTupleObject*)op);
    }
  } else {
    // A dict pushes its key table (when it is the last user of one of the
    // smallest) before itself.
    if (kind == WATCHED_DICT) empty_key_tables(interp);
    struct array_list objects = kind == WATCHED_LIST ? lists_of(interp) : dicts_of(interp);
    watch_array_push(interp, &objects, op);
    keep_floats_settled(interp);
  }
  leave_trashcan(tstate);
}

static void tuple_dealloc_watched(PyObject* op) { dealloc_watched(op, WATCHED_TUPLE); }
static void list_dealloc_watched(PyObject* op) { dealloc_watched(op, WATCHED_LIST); }
static void dict_dealloc_watched(PyObject* op) { dealloc_watched(op, WATCHED_DICT); }

static void empty_array_list(const struct array_list* list) {
  while (*list->numfree > 0) PyObject_GC_Del(list->items[--*list->numfree]);
}

void watch_free_lists(const struct free_list_sample_calls* calls) {
  if (ORIGINAL_LIST_DEALLOC != NULL) return;
  if (calls != NULL) {
    start_free_list_holes(PyInterpreterState_Main());
    DRAW_DISTANCE = calls->draw_distance;
    PUSHED_BEFORE_NEXT_MARK = (int64_t)calls->draw_distance();
    start_free_list_claims(calls);
  } else {
    KEEP_EMPTY = 1;
  }

  ORIGINAL_TUPLE_DEALLOC = PyTuple_Type.tp_dealloc;
  ORIGINAL_LIST_DEALLOC = PyList_Type.tp_dealloc;
  ORIGINAL_DICT_DEALLOC = PyDict_Type.tp_dealloc;
  PyTuple_Type.tp_dealloc = tuple_dealloc_watched;
  PyList_Type.tp_dealloc = list_dealloc_watched;
  PyDict_Type.tp_dealloc = dict_dealloc_watched;

  // What the lists hold was made before anything was sampled: let it go.
  PyInterpreterState* interp = _PyInterpreterState_GET();
  struct _Py_tuple_state* tuples = &interp->tuple;
  for (int i = 0; i < PyTuple_NFREELISTS; i++) {
    PyTupleObject* item = tuples->free_list[i];
    tuples->free_list[i] = NULL;
    tuples->numfree[i] = 0;
    while (item != NULL) {
      PyTupleObject* next = (PyTupleObject*)item->ob_item[0];
      PyObject_GC_Del(item);
      item = next;
    }
  }
  struct array_list lists = lists_of(interp), dicts = dicts_of(interp);
  empty_array_list(&lists);
  empty_array_list(&dicts);
  empty_key_tables(interp);
  settle_float_list(interp);
}

void settle_free_lists(void) {
  if (ORIGINAL_LIST_DEALLOC == NULL) return;
  // Late in finalization the GIL check answers yes without a thread state.
  PyThreadState* tstate = _PyThreadState_GET();
  if (tstate == NULL || tstate->interp == NULL) return;
  keep_floats_settled(tstate->interp);
}
