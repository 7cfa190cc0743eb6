#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_pystate.h>
#include <string.h>

#include "src/native/free_lists.h"
#include "src/native/free_list_claims.h"
#include "src/native/trashcan.h"

#if PyTuple_NFREELISTS <= 0 || PyList_MAXFREELIST <= 0 || PyDict_MAXFREELIST <= 0 || PyFloat_MAXFREELIST <= 0
#error "an interpreter built without free lists needs none of this"
#endif

// Holes waiting on one list at once. A hole is reached only when its list
// drains down to it, so the deeper ones wait on lists that stay long: their
// objects are not taken, and no pop is missed while they wait. A mark
// beyond these is dropped.
#define MAX_HOLES 4
// Requests of other objects that may take a hole before the pop does (a
// 2-tuple is the size of a list, a 3-tuple of a dict, and so on). Each costs
// a sample that is then withdrawn; past this many the hole is given up, so
// a program that stops making that type pays no more than this for it.
#define MAX_WRONG_TAKES 16
#define ARRAY_MAX PyDict_MAXFREELIST
_Static_assert(PyList_MAXFREELIST <= ARRAY_MAX, "one size of array hole fits every array list");

// Small sampled blocks are page-aligned (sampled_blocks.h); a pymalloc block
// that happens to be is merely freed rather than pushed.
#define SAMPLED_BLOCK_ALIGNMENT 4096

uint64_t corvelant_free_list_hole_sizes = 0;

static destructor ORIGINAL_TUPLE_DEALLOC = NULL;
static destructor ORIGINAL_LIST_DEALLOC = NULL;
static destructor ORIGINAL_DICT_DEALLOC = NULL;
static PyInterpreterState* MAIN_INTERPRETER = NULL;
static uint64_t (*DRAW_DISTANCE)(void) = NULL;
// No pop can be sampled (Python's allocator is not hooked): every push is
// freed instead, as a sampled one is.
static int KEEP_EMPTY = 0;

// The tuple lists are linked through their first item. A hole keeps the
// rest of its list and the count the list had without the hole.
struct tuple_hole {
  PyTupleObject* below;
  int count;
  int wrong_takes;
};
static struct {
  struct tuple_hole holes[MAX_HOLES];
  int depth;
} TUPLE_HOLES[PyTuple_NFREELISTS];

// The list and dict lists are arrays counted from the bottom: a hole keeps
// a copy of what lay below it, and the list above starts empty.
struct array_hole {
  void* below[ARRAY_MAX];
  int count;
  int wrong_takes;
};
struct array_holes {
  struct array_hole holes[MAX_HOLES];
  int depth;
};
static struct array_holes LIST_HOLES, DICT_HOLES;

// An array list of the main interpreter or of another one.
struct array_list {
  void** items;
  int* numfree;
  int max;
  struct array_holes* holes;
  size_t bytes;  // what the allocator is asked for one object
};

// The pushes' own sample points: a Poisson process over the bytes pushed,
// as the allocator hooks' is over the bytes requested, with their draw.
static int64_t PUSHED_BEFORE_NEXT_MARK = 0;

static inline size_t tuple_bytes(int index) {
  return sizeof(PyGC_Head) + (size_t)_PyObject_VAR_SIZE(&PyTuple_Type, index + 1);
}
#define LIST_BYTES (sizeof(PyGC_Head) + sizeof(PyListObject))
#define DICT_BYTES (sizeof(PyGC_Head) + sizeof(PyDictObject))

static void publish_hole_sizes(void) {
  uint64_t sizes = 0;
  for (int i = 0; i < PyTuple_NFREELISTS; i++) {
    if (TUPLE_HOLES[i].depth > 0) sizes |= free_list_size_bit(tuple_bytes(i));
  }
  if (LIST_HOLES.depth > 0) sizes |= free_list_size_bit(LIST_BYTES);
  if (DICT_HOLES.depth > 0) sizes |= free_list_size_bit(DICT_BYTES);
  __atomic_store_n(&corvelant_free_list_hole_sizes, sizes, __ATOMIC_RELAXED);
}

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

// Whether a push of `bytes` may leave a hole: on the main interpreter, with
// room for one more, and not while a claim on a hole of that size waits (the
// claimed hole must stay on top until it is decided).
static inline int may_leave_hole(PyInterpreterState* interp, int depth, size_t bytes) {
  return interp == MAIN_INTERPRETER && depth < MAX_HOLES && !free_list_claim_waits_at(bytes);
}

// The tuple `op` was just pushed onto list `index`, at its head, and needs
// a look: it is taken off again, and becomes a hole when it holds a mark.
static void look_at_tuple_push(PyInterpreterState* interp, int index, PyTupleObject* op) {
  struct _Py_tuple_state* tuples = &interp->tuple;
  int hole = take_mark() && may_leave_hole(interp, TUPLE_HOLES[index].depth, tuple_bytes(index));
  if (!hole && !must_not_stay(op)) return;
  tuples->free_list[index] = (PyTupleObject*)op->ob_item[0];
  tuples->numfree[index]--;
  if (hole) {
    struct tuple_hole* below = &TUPLE_HOLES[index].holes[TUPLE_HOLES[index].depth++];
    below->below = tuples->free_list[index];
    below->count = tuples->numfree[index];
    below->wrong_takes = 0;
    tuples->free_list[index] = NULL;
    publish_hole_sizes();
  }
  PyObject_GC_Del(op);
}

// The same for an object just pushed onto the top of an array list.
static void look_at_array_push(PyInterpreterState* interp, const struct array_list* list, void* object) {
  int hole = take_mark() && may_leave_hole(interp, list->holes->depth, list->bytes);
  if (!hole && !must_not_stay(object)) return;
  --*list->numfree;
  if (hole) {
    struct array_hole* below = &list->holes->holes[list->holes->depth++];
    below->count = *list->numfree;
    below->wrong_takes = 0;
    memcpy(below->below, list->items, sizeof(void*) * (size_t)below->count);
    *list->numfree = 0;
    publish_hole_sizes();
  }
  PyObject_GC_Del(object);
}

static inline void watch_array_push(PyInterpreterState* interp, const struct array_list* list, void* object) {
  int count = *list->numfree;
  if (count > 0 && list->items[count - 1] == object && push_needs_a_look(object, list->bytes)) {
    look_at_array_push(interp, list, object);
  }
}

static inline struct array_list lists_of(PyInterpreterState* interp) {
  struct array_list list = {(void**)interp->list.free_list, &interp->list.numfree, PyList_MAXFREELIST,
                            &LIST_HOLES, LIST_BYTES};
  return list;
}

static inline struct array_list dicts_of(PyInterpreterState* interp) {
  struct array_list list = {(void**)interp->dict_state.free_list, &interp->dict_state.numfree,
                            PyDict_MAXFREELIST, &DICT_HOLES, DICT_BYTES};
  return list;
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

// The tuple list a request of `size` bytes would come from, or -1.
static int tuple_index_of(size_t size) {
  size_t header = tuple_bytes(0) - sizeof(PyObject*);
  if (size <= header || (size - header) % sizeof(PyObject*) != 0) return -1;
  size_t index = (size - header) / sizeof(PyObject*) - 1;
  return index < PyTuple_NFREELISTS ? (int)index : -1;
}

// A hole is done with (its pop came, or it is given up): the stack it set
// aside goes back under what its list holds now.
static void put_back_tuple_hole(PyInterpreterState* interp, int index) {
  struct tuple_hole* hole = &TUPLE_HOLES[index].holes[--TUPLE_HOLES[index].depth];
  struct _Py_tuple_state* tuples = &interp->tuple;
  PyTupleObject** tail = &tuples->free_list[index];
  int above = 0;
  while (*tail != NULL) {
    tail = (PyTupleObject**)&(*tail)->ob_item[0];
    above++;
  }
  *tail = hole->below;
  tuples->numfree[index] = hole->count + above;
  publish_hole_sizes();
}

static void put_back_array_hole(const struct array_list* list) {
  struct array_hole* hole = &list->holes->holes[--list->holes->depth];
  int above = *list->numfree;
  // What would not have fitted on the list bare is freed.
  while (above > 0 && hole->count + above > list->max) PyObject_GC_Del(list->items[--above]);
  memmove(list->items + hole->count, list->items, sizeof(void*) * (size_t)above);
  memcpy(list->items, hole->below, sizeof(void*) * (size_t)hole->count);
  *list->numfree = hole->count + above;
  publish_hole_sizes();
}

// A wrong take counts against each hole of the claimed size.
void free_list_wrong_take(size_t size) {
  PyInterpreterState* interp = MAIN_INTERPRETER;
  int index = tuple_index_of(size);
  if (index >= 0 && TUPLE_HOLES[index].depth > 0 &&
      ++TUPLE_HOLES[index].holes[TUPLE_HOLES[index].depth - 1].wrong_takes >= MAX_WRONG_TAKES) {
    put_back_tuple_hole(interp, index);
  }
  struct array_list candidates[] = {lists_of(interp), dicts_of(interp)};
  for (size_t i = 0; i < sizeof(candidates) / sizeof(candidates[0]); i++) {
    struct array_holes* holes = candidates[i].holes;
    if (size == candidates[i].bytes && holes->depth > 0 &&
        ++holes->holes[holes->depth - 1].wrong_takes >= MAX_WRONG_TAKES) {
      put_back_array_hole(&candidates[i]);
    }
  }
}

int free_list_pop_reached_hole(PyTypeObject* type, size_t size) {
  PyInterpreterState* interp = MAIN_INTERPRETER;
  int index = tuple_index_of(size);
  if (type == &PyTuple_Type && index >= 0 && TUPLE_HOLES[index].depth > 0) {
    put_back_tuple_hole(interp, index);
  } else if (type == &PyList_Type && size == LIST_BYTES && LIST_HOLES.depth > 0) {
    struct array_list lists = lists_of(interp);
    put_back_array_hole(&lists);
  } else if (type == &PyDict_Type && size == DICT_BYTES && DICT_HOLES.depth > 0) {
    struct array_list dicts = dicts_of(interp);
    put_back_array_hole(&dicts);
  } else {
    return 0;
  }
  return 1;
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
    MAIN_INTERPRETER = PyInterpreterState_Main();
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

int free_list_hole_reached(size_t size) {
  PyInterpreterState* interp = MAIN_INTERPRETER;
  if (interp == NULL) return 0;
  int index = tuple_index_of(size);
  if (index >= 0 && TUPLE_HOLES[index].depth > 0 && interp->tuple.free_list[index] == NULL) return 1;
  return (size == LIST_BYTES && LIST_HOLES.depth > 0 && interp->list.numfree == 0) ||
         (size == DICT_BYTES && DICT_HOLES.depth > 0 && interp->dict_state.numfree == 0);
}
