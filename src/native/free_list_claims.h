#ifndef CORVELANT_NATIVE_FREE_LIST_CLAIMS_H
#define CORVELANT_NATIVE_FREE_LIST_CLAIMS_H

// What the watched free lists and their holes ask of the claims on holes
// (free_lists.h says what claims are for). With the GIL held.
#include <Python.h>

#include "src/native/free_lists.h"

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
