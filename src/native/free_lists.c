#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_pystate.h>
#include <string.h>

#include "src/native/free_lists.h"
#include "src/native/trashcan.h"

#if PyTuple_NFREELISTS <= 0 || PyList_MAXFREELIST <= 0 || PyDict_MAXFREELIST <= 0 || PyFloat_MAXFREELIST <= 0
#error "an interpreter built without free lists needs none of this"
#endif

// Holes waiting on one list at once. A hole is reached only when its list
// drains down to it, so the deeper ones wait on lists that stay long: their
// objects are not taken, and no pop is missed while they wait. A mark
// beyond these is dropped.
#define MAX_HOLES 4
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

// The tuple lists are linked through their first item. A hole keeps the
// rest of its list, and the count the list had without the hole, which is
// its count again when the hole is reached (a collection that cleared the
// list meanwhile freed only what was above the hole).
struct tuple_hole {
  PyTupleObject* below;
  int count;
};
static struct {
  struct tuple_hole holes[MAX_HOLES];
  int depth;
} TUPLE_HOLES[PyTuple_NFREELISTS];

// The list, dict and key table lists are arrays counted from the bottom: a
// hole keeps a copy of what lay below it, and the list above starts empty.
struct array_hole {
  void* below[ARRAY_MAX];
  int count;
};
struct array_holes {
  struct array_hole holes[MAX_HOLES];
  int depth;
};
static struct array_holes LIST_HOLES, DICT_HOLES, KEYS_HOLES;

// An array list of the main interpreter or of another one.
struct array_list {
  void** items;
  int* numfree;
  struct array_holes* holes;
  size_t bytes;  // what the allocator is asked for one object
  size_t header;  // the collector's header before the object
};

// The pushes' own sample points: a Poisson process over the bytes pushed,
// as the allocator hooks' is over the bytes requested, with their draw.
static uint64_t (*DRAW_DISTANCE)(void) = NULL;
static int64_t PUSHED_BEFORE_NEXT_MARK = 0;

static inline size_t tuple_bytes(int index) {
  return sizeof(PyGC_Head) + (size_t)_PyObject_VAR_SIZE(&PyTuple_Type, index + 1);
}
#define LIST_BYTES (sizeof(PyGC_Head) + sizeof(PyListObject))
#define DICT_BYTES (sizeof(PyGC_Head) + sizeof(PyDictObject))
// Only key tables of the smallest size (and of string keys) are kept; the
// size is read from one at start.
static size_t KEYS_BYTES = 0;

static void publish_hole_sizes(void) {
  uint64_t sizes = 0;
  for (int i = 0; i < PyTuple_NFREELISTS; i++) {
    if (TUPLE_HOLES[i].depth > 0) sizes |= free_list_size_bit(tuple_bytes(i));
  }
  if (LIST_HOLES.depth > 0) sizes |= free_list_size_bit(LIST_BYTES);
  if (DICT_HOLES.depth > 0) sizes |= free_list_size_bit(DICT_BYTES);
  if (KEYS_HOLES.depth > 0) sizes |= free_list_size_bit(KEYS_BYTES);
  __atomic_store_n(&corvelant_free_list_hole_sizes, sizes, __ATOMIC_RELAXED);
}

static inline int maybe_sampled(const void* object, size_t header) {
  return (((uintptr_t)object - header) & (SAMPLED_BLOCK_ALIGNMENT - 1)) == 0;
}

// The common case of a push, inline: no sample point among its bytes and not
// a sampled object. The countdown is shared by every interpreter; only the
// main one's lists get holes.
static inline int push_needs_a_look(const void* object, size_t bytes, size_t header) {
  PUSHED_BEFORE_NEXT_MARK -= (int64_t)bytes;
  return PUSHED_BEFORE_NEXT_MARK <= 0 || maybe_sampled(object, header);
}

// Whether the push just seen holds a sample point (the next one is drawn).
static inline int take_mark(void) {
  if (PUSHED_BEFORE_NEXT_MARK > 0) return 0;
  PUSHED_BEFORE_NEXT_MARK = (int64_t)DRAW_DISTANCE();
  return 1;
}

static inline void free_object(void* object, size_t header) {
  if (header != 0) {
    PyObject_GC_Del(object);
  } else {
    PyObject_Free(object);
  }
}

// The tuple `op` was just pushed onto list `index`, at its head, and needs
// a look: it is taken off again, and becomes a hole when it holds a mark.
static void look_at_tuple_push(PyInterpreterState* interp, int index, PyTupleObject* op) {
  struct _Py_tuple_state* tuples = &interp->tuple;
  int hole = take_mark() && interp == MAIN_INTERPRETER;
  if (hole && TUPLE_HOLES[index].depth == MAX_HOLES) {
    if (!maybe_sampled(op, sizeof(PyGC_Head))) return;
    hole = 0;
  }
  tuples->free_list[index] = (PyTupleObject*)op->ob_item[0];
  tuples->numfree[index]--;
  if (hole) {
    struct tuple_hole* below = &TUPLE_HOLES[index].holes[TUPLE_HOLES[index].depth++];
    below->below = tuples->free_list[index];
    below->count = tuples->numfree[index];
    tuples->free_list[index] = NULL;
    publish_hole_sizes();
  }
  PyObject_GC_Del(op);
}

// The same for an object just pushed onto the top of an array list.
static void look_at_array_push(PyInterpreterState* interp, const struct array_list* list, void* object) {
  int hole = take_mark() && interp == MAIN_INTERPRETER;
  if (hole && list->holes->depth == MAX_HOLES) {
    if (!maybe_sampled(object, list->header)) return;
    hole = 0;
  }
  --*list->numfree;
  if (hole) {
    struct array_hole* below = &list->holes->holes[list->holes->depth++];
    below->count = *list->numfree;
    memcpy(below->below, list->items, sizeof(void*) * (size_t)below->count);
    *list->numfree = 0;
    publish_hole_sizes();
  }
  free_object(object, list->header);
}

static inline void watch_array_push(PyInterpreterState* interp, const struct array_list* list, void* object) {
  int count = *list->numfree;
  if (count > 0 && list->items[count - 1] == object && push_needs_a_look(object, list->bytes, list->header)) {
    look_at_array_push(interp, list, object);
  }
}

static inline struct array_list lists_of(PyInterpreterState* interp) {
  struct array_list list = {(void**)interp->list.free_list, &interp->list.numfree, &LIST_HOLES, LIST_BYTES,
                            sizeof(PyGC_Head)};
  return list;
}

static inline struct array_list dicts_of(PyInterpreterState* interp) {
  struct array_list list = {(void**)interp->dict_state.free_list, &interp->dict_state.numfree, &DICT_HOLES,
                            DICT_BYTES, sizeof(PyGC_Head)};
  return list;
}

static inline struct array_list key_tables_of(PyInterpreterState* interp) {
  struct array_list list = {(void**)interp->dict_state.keys_free_list, &interp->dict_state.keys_numfree,
                            &KEYS_HOLES, KEYS_BYTES, 0};
  return list;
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
  // Neither a subclass nor the empty tuple (a singleton) is ever pushed.
  Py_ssize_t size = kind == WATCHED_TUPLE ? Py_SIZE(op) : 1;
  if (!Py_IS_TYPE(op, type) || size == 0) {
    original(op);
    return;
  }
  PyThreadState* tstate = enter_trashcan(op);
  if (tstate == NULL) return;
  PyInterpreterState* interp = tstate->interp;
  // A dict pushes its key table (when it is the last user of one of the
  // smallest) before itself. Key tables that resizing frees are pushed unseen.
  void* keys = kind == WATCHED_DICT ? (void*)((PyDictObject*)op)->ma_keys : NULL;
  original(op);
  if (kind == WATCHED_TUPLE) {
    int index = (int)size - 1;
    if (size <= PyTuple_NFREELISTS && interp->tuple.free_list[index] == (PyTupleObject*)op &&
        push_needs_a_look(op, tuple_bytes(index), sizeof(PyGC_Head))) {
      look_at_tuple_push(interp, index, (PyTupleObject*)op);
    }
  } else {
    if (kind == WATCHED_DICT) {
      struct array_list key_tables = key_tables_of(interp);
      watch_array_push(interp, &key_tables, keys);
    }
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
  while (*list->numfree > 0) free_object(list->items[--*list->numfree], list->header);
}

// The bytes the allocator is asked for one key table of the smallest size.
static size_t smallest_key_table_bytes(void) {
  PyObject* probe = PyDict_New();
  if (probe == NULL || PyDict_SetItemString(probe, "k", Py_None) < 0) {
    Py_XDECREF(probe);
    PyErr_Clear();
    return 0;
  }
  PyDictKeysObject* keys = ((PyDictObject*)probe)->ma_keys;
  size_t bytes = sizeof(PyDictKeysObject) + ((size_t)1 << keys->dk_log2_index_bytes) +
                 sizeof(PyDictUnicodeEntry) * (size_t)(keys->dk_usable + keys->dk_nentries);
  Py_DECREF(probe);
  return bytes;
}

void watch_free_lists(uint64_t (*draw_distance)(void)) {
  if (ORIGINAL_LIST_DEALLOC != NULL) return;
  MAIN_INTERPRETER = PyInterpreterState_Main();
  DRAW_DISTANCE = draw_distance;
  PUSHED_BEFORE_NEXT_MARK = (int64_t)draw_distance();
  KEYS_BYTES = smallest_key_table_bytes();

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
  struct array_list lists = lists_of(interp), dicts = dicts_of(interp), key_tables = key_tables_of(interp);
  empty_array_list(&lists);
  empty_array_list(&dicts);
  empty_array_list(&key_tables);
  settle_float_list(interp);
}

void settle_free_lists(void) {
  if (ORIGINAL_LIST_DEALLOC == NULL) return;
  // Late in finalization the GIL check answers yes without a thread state.
  PyThreadState* tstate = _PyThreadState_GET();
  if (tstate == NULL || tstate->interp == NULL) return;
  keep_floats_settled(tstate->interp);
}

// The tuple list a request of `size` bytes would come from, or -1.
static int tuple_index_of(size_t size) {
  size_t header = tuple_bytes(0) - sizeof(PyObject*);
  if (size <= header || (size - header) % sizeof(PyObject*) != 0) return -1;
  size_t index = (size - header) / sizeof(PyObject*) - 1;
  return index < PyTuple_NFREELISTS ? (int)index : -1;
}

int take_free_list_hole(size_t size) {
  PyInterpreterState* interp = MAIN_INTERPRETER;
  if (interp == NULL) return 0;
  int index = tuple_index_of(size);
  if (index >= 0 && TUPLE_HOLES[index].depth > 0 && interp->tuple.free_list[index] == NULL) {
    struct tuple_hole* hole = &TUPLE_HOLES[index].holes[--TUPLE_HOLES[index].depth];
    interp->tuple.free_list[index] = hole->below;
    interp->tuple.numfree[index] = hole->count;
    publish_hole_sizes();
    return 1;
  }
  struct array_list candidates[] = {lists_of(interp), dicts_of(interp), key_tables_of(interp)};
  for (size_t i = 0; i < sizeof(candidates) / sizeof(candidates[0]); i++) {
    const struct array_list* list = &candidates[i];
    if (size == list->bytes && list->holes->depth > 0 && *list->numfree == 0) {
      struct array_hole* hole = &list->holes->holes[--list->holes->depth];
      memcpy(list->items, hole->below, sizeof(void*) * (size_t)hole->count);
      *list->numfree = hole->count;
      publish_hole_sizes();
      return 1;
    }
  }
  return 0;
}
