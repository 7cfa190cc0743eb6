#ifndef CORVELANT_NATIVE_FREE_LISTS_H
#define CORVELANT_NATIVE_FREE_LISTS_H

#include <stddef.h>
#include <stdint.h>

// CPython keeps freed tuples, lists, dicts, small dict key tables and
// floats on free lists and hands them out again without asking the
// allocator. Left alone, an object made again from a freed one is charged
// to the line that first made its memory, and the line that takes it is
// never charged at all; emptied, every such object costs a trip through
// the allocator. So:
//
// - Tuples, lists and dicts keep their lists, which are stacks whose every
//   push the wrapped deallocators see. A sampled object is never pushed:
//   it is freed, where its sample ends. And pops are sampled as the
//   allocator's requests are, by bytes: the pushes carry sample points at
//   the same mean distance, and a pushed object that holds one becomes a
//   hole. It is freed, and what lies below it on the stack is set aside,
//   so the pop that would have taken it finds the list empty and asks the
//   allocator, whose hook samples it; the stack below is then put back.
//   Each pop thus holds a sample with the chance its bytes give, whoever
//   pushed and whoever pops.
// - Floats (whose pushes the interpreter's specialised arithmetic makes
//   unseen) and dict key tables (freed by resizing, unseen too) are kept
//   empty: a full count over an empty float list stops both pushing and
//   popping, and the key tables are freed after each dict or list is. A
//   full garbage collection resets the float count; the wrappers and
//   sampled allocations notice and settle it again.
//
// Everything here needs the GIL, but for the one read of the hook.

#ifdef __cplusplus
extern "C" {
#endif

// Starts watching the lists with sample points `mean_distance` bytes apart
// on average (once per process).
void watch_free_lists(uint64_t mean_distance);

// Settles the float list again after a full collection reset it; cheap
// when nothing needs doing.
void settle_free_lists(void);

// Bit `size / 8` is set while a hole waits on a list of objects of `size`
// allocated bytes. Read without the GIL: a stale bit costs one look.
extern uint64_t corvelant_free_list_hole_sizes;

static inline int free_list_hole_may_wait_for(size_t size) {
  return size < 512 && ((__atomic_load_n(&corvelant_free_list_hole_sizes, __ATOMIC_RELAXED) >> (size >> 3)) & 1);
}

// True when a hole waits on a list of objects of exactly `size` bytes that
// is empty now: a request of that size may be the pop that reached it.
// Reads only, without the GIL.
int free_list_hole_reached(size_t size);

// With the main interpreter's GIL held, for a request of `size` bytes: true
// when it is the pop that reached a hole, which is then gone and the stack
// below it back on its list; the request is to be sampled.
int take_free_list_hole(size_t size);

#ifdef __cplusplus
}
#endif

#endif
