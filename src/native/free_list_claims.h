#ifndef CORVELANT_NATIVE_FREE_LIST_CLAIMS_H
#define CORVELANT_NATIVE_FREE_LIST_CLAIMS_H

// Between the watched free lists and the claims on their holes
// (free_lists.h says what both are for). With the GIL held.
#include <Python.h>

#include "src/native/free_lists.h"

// The lists' side.

// Whether a hole of `size` bytes waits on a list drained down to it.
int free_list_hole_reached(size_t size);
// A pop of a `type` object of `size` bytes reached a hole: the hole is put
// back. False when no hole of that type and size waits.
int free_list_pop_reached_hole(PyTypeObject* type, size_t size);
// Some other object took a hole of `size` bytes.
void free_list_wrong_take(size_t size);

// The claims' side.

void start_free_list_claims(const struct free_list_sample_calls* calls);
// The object a waiting claim was made for, NULL when there is none: the
// deallocators compare each object they free with it.
extern PyObject* corvelant_claimed_object;
// The claimed object is being freed: what it is decides the claim.
void free_list_claimed_object_freed(PyObject* op);
// Whether a claim on a hole of `size` bytes waits: no other hole of that
// size is made meanwhile, so the claimed one stays on top.
int free_list_claim_waits_at(size_t size);

#endif
