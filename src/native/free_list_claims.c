#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include "src/native/free_list_claims.h"

#include <internal/pycore_pystate.h>

#include "src/native/free_list_holes.h"

// The request that reached a hole, sampled. Nothing in a request says what
// it is for, so it is the pop only if the object made from it is of the
// hole's type (and not made by the generic allocator): that is read once
// the object is made, at the next request of a hole's size, or when the
// object is freed. Until then the hole stays, and waits for no other claim.
static struct {
  int waiting;  // a claim is made and not yet decided
  size_t size;
  int looks;  // at an object whose type was not set yet
  const void* site;
} CLAIM;
PyObject* corvelant_claimed_object = NULL;  // NULL until the request is served

static struct free_list_sample_calls SAMPLES = {NULL, NULL, NULL};

// Where `list()` and `dict()` make their objects (allocator_hooks.cpp).
#define MAX_GENERIC_SITES 4
static const void* GENERIC_SITES[MAX_GENERIC_SITES];

void start_free_list_claims(const struct free_list_sample_calls* calls) { SAMPLES = *calls; }

int free_list_claim_waits_at(size_t size) { return CLAIM.waiting && CLAIM.size == size; }

static inline void* block_of(PyObject* object) { return (char*)object - sizeof(PyGC_Head); }

static int made_by_the_generic_allocator(void) {
  for (int i = 0; i < MAX_GENERIC_SITES; i++) {
    if (GENERIC_SITES[i] != NULL && CLAIM.site == GENERIC_SITES[i]) return 1;
  }
  return 0;
}

// Decides the claim on what its object turned out to be. `sampled` says its
// sample is still live, to be withdrawn when the object is not the pop.
static void decide_claim(PyTypeObject* type, int sampled) {
  void* block = block_of(corvelant_claimed_object);
  CLAIM.waiting = 0;
  corvelant_claimed_object = NULL;
  if (!made_by_the_generic_allocator() && free_list_pop_reached_hole(type, CLAIM.size)) return;
  if (sampled) SAMPLES.withdraw(block);
  free_list_wrong_take(CLAIM.size);
}

void free_list_claimed_object_freed(PyObject* op) { decide_claim(Py_TYPE(op), 0); }

// Looks at the claimed object, if it is made by now. A block freed unseen
// by the three watched deallocators held some other object.
static void look_at_claim(void) {
  if (!CLAIM.waiting || corvelant_claimed_object == NULL) return;
  if (!SAMPLES.is_live(block_of(corvelant_claimed_object))) {
    decide_claim(NULL, 0);
    return;
  }
  PyTypeObject* type = Py_TYPE(corvelant_claimed_object);
  // An object whose type is still unset after many looks is no object.
  if (type == NULL && ++CLAIM.looks < 64) return;
  decide_claim(type, 1);
}

void add_generic_allocation_site(const void* site) {
  for (int i = 0; i < MAX_GENERIC_SITES; i++) {
    if (GENERIC_SITES[i] == site) return;
    if (GENERIC_SITES[i] == NULL) {
      GENERIC_SITES[i] = site;
      return;
    }
  }
}

int claim_free_list_hole(size_t size, const void* site) {
  // Late in finalization the GIL check answers yes without a thread state,
  // which freeing a list's objects needs.
  if (SAMPLES.is_live == NULL || _PyThreadState_GET() == NULL) return 0;
  // One claim at a time; one being served now (a request made while its
  // sample is taken) waits.
  if (CLAIM.waiting) {
    if (corvelant_claimed_object == NULL) return 0;
    look_at_claim();
    if (CLAIM.waiting) return 0;
  }
  if (!free_list_hole_reached(size)) return 0;
  CLAIM.waiting = 1;
  CLAIM.size = size;
  CLAIM.looks = 0;
  CLAIM.site = site;
  return 1;
}

void free_list_hole_claimed_by(void* block) {
  if (!CLAIM.waiting || corvelant_claimed_object != NULL) return;
  if (block == NULL) {
    CLAIM.waiting = 0;
    return;
  }
  // Every object with a watched list has the collector's header. The type
  // is cleared so that one not yet set reads as not made yet; the caller
  // sets everything it needs in what it asked for.
  PyObject* object = (PyObject*)((char*)block + sizeof(PyGC_Head));
  Py_SET_TYPE(object, NULL);
  corvelant_claimed_object = object;
}
