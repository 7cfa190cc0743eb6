#ifndef CORVELANT_NATIVE_FREE_LISTS_H
#define CORVELANT_NATIVE_FREE_LISTS_H

// CPython keeps freed tuples, lists, dicts, small dict key tables and
// floats on free lists and hands them out again without asking the
// allocator. A sampled object that goes round such a list would stay
// charged to the line that first made it, and the line that takes it
// would never be charged at all. While memory is profiled the lists are
// kept empty, so every such object is freed and made through the
// allocator, where it is seen.
//
// Tuples and floats live on linked lists guarded by a count: a full count
// over an empty list stops both pushing and popping. Lists and dicts use
// arrays whose count cannot say "full and empty" at once: their
// deallocators are wrapped to empty the arrays right after each push. A
// full garbage collection resets every count; the wrappers and sampled
// allocations notice and settle the lists again.
//
// Everything here needs the GIL.

#ifdef __cplusplus
extern "C" {
#endif

// Empties the lists and keeps them empty from now on (once per process).
void keep_free_lists_empty(void);

// Settles the lists again after a full collection reset them; cheap when
// nothing needs doing.
void settle_free_lists(void);

#ifdef __cplusplus
}
#endif

#endif
