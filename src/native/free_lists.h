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
// - A request says only its size, and other objects share every size (a
//   2-tuple is a list's, a 3-tuple a dict's). So the request that reaches a
//   hole is a claim: sampled, and kept only when the object made from it
//   turns out to be of the hole's type, and made where a pop would make
//   it. Otherwise its sample is withdrawn and the hole waits on.
// - Floats (whose pushes the interpreter's specialised arithmetic makes
//   unseen) and dict key tables (freed by resizing, unseen too) are kept
//   empty: a full count over an empty float list stops both pushing and
//   popping, and the key tables are freed after each dict is. A full
//   garbage collection resets the float count; the wrappers and sampled
//   allocations notice and settle it again.
//
// Everything here needs the GIL, but for the one read of the hook.

#ifdef __cplusplus
extern "C" {
#endif

// What the lists need from the sampler.
struct free_list_sample_calls {
  // The distance in bytes to the next sample point, drawn as the allocator
  // hooks draw theirs.
  uint64_t (*draw_distance)(void);
  // Whether `block` is a sampled block still live.
  int (*is_live)(const void* block);
  // Withdraws the sample of live `block`, which stays live and sampled.
  void (*withdraw)(void* block);
};

// Starts watching the lists (once per process). Without `calls` no pop can
// be sampled, and the lists are kept empty instead.
void watch_free_lists(const struct free_list_sample_calls* calls);

// Settles the float list again after a full collection reset it; cheap
// when nothing needs doing.
void settle_free_lists(void);

// Bit `free_list_size_bit(size)` is set while a hole waits on a list of
// objects of `size` allocated bytes. Read without the GIL: a stale bit costs
// one look.
extern uint64_t corvelant_free_list_hole_sizes;

static inline uint64_t free_list_size_bit(size_t size) { return size < 512 ? 1ull << (size >> 3) : 0; }

static inline int free_list_hole_may_wait_for(size_t size) {
  return (__atomic_load_n(&corvelant_free_list_hole_sizes, __ATOMIC_RELAXED) & free_list_size_bit(size)) != 0;
}

// With the main interpreter's GIL held, for a request of `size` bytes: true
// when it reaches a hole, whose list has drained down to it. The request is
// then to be sampled and its block passed to free_list_hole_claimed_by
// (NULL when it could not be had) before anything else.
// `site` is where in the interpreter the request comes from.
int claim_free_list_hole(size_t size, const void* site);
void free_list_hole_claimed_by(void* block);

// Requests from `site` are the generic allocator's (`list()`, `dict()`),
// never a pop, whatever the type of their object. A few are kept.
void add_generic_allocation_site(const void* site);

#ifdef __cplusplus
}
#endif

#endif
