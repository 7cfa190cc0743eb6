#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include "src/native/free_list_holes.h"

#include <string.h>

#include "src/native/free_list_claims.h"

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

uint64_t corvelant_free_list_hole_sizes = 0;

static PyInterpreterState* MAIN_INTERPRETER = NULL;

// A tuple hole keeps the rest of its list, and the count the list had
// without the hole.
struct tuple_hole {
  PyTupleObject* below;
  int count;
  int wrong_takes;
};
static struct {
  struct tuple_hole holes[MAX_HOLES];
  int depth;
} TUPLE_HOLES[PyTuple_NFREELISTS];

// An array hole keeps a copy of what lay below it; the list above starts
// empty.
struct array_hole {
  void* below[ARRAY_MAX];
  int count;
  int wrong_takes;
};
static struct array_holes {
  struct array_hole holes[MAX_HOLES];
  int depth;
} ARRAY_HOLES[2];  // by enum array_kind

void start_free_list_holes(PyInterpreterState* main) { MAIN_INTERPRETER = main; }

static void publish_hole_sizes(void) {
  uint64_t sizes = 0;
  for (int i = 0; i < PyTuple_NFREELISTS; i++) {
    if (TUPLE_HOLES[i].depth > 0) sizes |= free_list_size_bit(tuple_bytes(i));
  }
  if (ARRAY_HOLES[LIST_ARRAY].depth > 0) sizes |= free_list_size_bit(LIST_BYTES);
  if (ARRAY_HOLES[DICT_ARRAY].depth > 0) sizes |= free_list_size_bit(DICT_BYTES);
  __atomic_store_n(&corvelant_free_list_hole_sizes, sizes, __ATOMIC_RELAXED);
}

// On the main interpreter, with room for one more, and not while a claim on
// a hole of that size waits (the claimed hole must stay on top until it is
// decided).
static int hole_may_be_left(PyInterpreterState* interp, int depth, size_t bytes) {
  return interp == MAIN_INTERPRETER && depth < MAX_HOLES && !free_list_claim_waits_at(bytes);
}

int tuple_hole_may_be_left(PyInterpreterState* interp, int index) {
  return hole_may_be_left(interp, TUPLE_HOLES[index].depth, tuple_bytes(index));
}

int array_hole_may_be_left(PyInterpreterState* interp, const struct array_list* list) {
  return hole_may_be_left(interp, ARRAY_HOLES[list->kind].depth, list->bytes);
}

void leave_tuple_hole(PyInterpreterState* interp, int index) {
  struct _Py_tuple_state* tuples = &interp->tuple;
  struct tuple_hole* hole = &TUPLE_HOLES[index].holes[TUPLE_HOLES[index].depth++];
  hole->below = tuples->free_list[index];
  hole->count = tuples->numfree[index];
  hole->wrong_takes = 0;
  tuples->free_list[index] = NULL;
  publish_hole_sizes();
}

void leave_array_hole(const struct array_list* list) {
  struct array_holes* holes = &ARRAY_HOLES[list->kind];
  struct array_hole* hole = &holes->holes[holes->depth++];
  hole->count = *list->numfree;
  hole->wrong_takes = 0;
  memcpy(hole->below, list->items, sizeof(void*) * (size_t)hole->count);
  *list->numfree = 0;
  publish_hole_sizes();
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
  struct array_holes* holes = &ARRAY_HOLES[list->kind];
  struct array_hole* hole = &holes->holes[--holes->depth];
  int above = *list->numfree;
  // What would not have fitted on the list bare is freed.
  while (above > 0 && hole->count + above > list->max) PyObject_GC_Del(list->items[--above]);
  memmove(list->items + hole->count, list->items, sizeof(void*) * (size_t)above);
  memcpy(list->items, hole->below, sizeof(void*) * (size_t)hole->count);
  *list->numfree = hole->count + above;
  publish_hole_sizes();
}

// The lists a request of `size` bytes may be the pop of: a tuple list
// (`tuple` its index, else -1) and an array list (`has_array`), each only
// when holes wait on it.
struct lists_of_size {
  int tuple;
  int has_array;
  struct array_list array;
};

static struct lists_of_size lists_with_holes_of(size_t size) {
  struct lists_of_size lists = {-1, 0, {0}};
  size_t header = tuple_bytes(0) - sizeof(PyObject*);
  if (size > header && (size - header) % sizeof(PyObject*) == 0) {
    size_t index = (size - header) / sizeof(PyObject*) - 1;
    if (index < PyTuple_NFREELISTS && TUPLE_HOLES[index].depth > 0) lists.tuple = (int)index;
  }
  if (size == LIST_BYTES || size == DICT_BYTES) {
    lists.array = size == LIST_BYTES ? lists_of(MAIN_INTERPRETER) : dicts_of(MAIN_INTERPRETER);
    lists.has_array = ARRAY_HOLES[lists.array.kind].depth > 0;
  }
  return lists;
}

int free_list_hole_reached(size_t size) {
  if (MAIN_INTERPRETER == NULL) return 0;
  struct lists_of_size lists = lists_with_holes_of(size);
  return (lists.tuple >= 0 && MAIN_INTERPRETER->tuple.free_list[lists.tuple] == NULL) ||
         (lists.has_array && *lists.array.numfree == 0);
}

int free_list_pop_reached_hole(PyTypeObject* type, size_t size) {
  struct lists_of_size lists = lists_with_holes_of(size);
  if (type == &PyTuple_Type && lists.tuple >= 0) {
    put_back_tuple_hole(MAIN_INTERPRETER, lists.tuple);
  } else if (lists.has_array && type == lists.array.type) {
    put_back_array_hole(&lists.array);
  } else {
    return 0;
  }
  return 1;
}

// A wrong take counts against each hole of the claimed size.
void free_list_wrong_take(size_t size) {
  struct lists_of_size lists = lists_with_holes_of(size);
  if (lists.tuple >= 0) {
    struct tuple_hole* top = &TUPLE_HOLES[lists.tuple].holes[TUPLE_HOLES[lists.tuple].depth - 1];
    if (++top->wrong_takes >= MAX_WRONG_TAKES) put_back_tuple_hole(MAIN_INTERPRETER, lists.tuple);
  }
  if (lists.has_array) {
    struct array_holes* holes = &ARRAY_HOLES[lists.array.kind];
    if (++holes->holes[holes->depth - 1].wrong_takes >= MAX_WRONG_TAKES) put_back_array_hole(&lists.array);
  }
}
