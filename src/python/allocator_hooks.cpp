#include "src/python/allocator_hooks.h"

#include <atomic>

#include "src/memory/allocation/sampled_allocation.h"
#include "src/memory/thread_state/held_bytes.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native/free_lists.h"
#include "src/python/cpython.h"
#include "src/python/function_id.h"
#include "src/python/gil.h"
#include "src/util/env.h"

namespace corvelant::python {
namespace {

// What pymalloc serves itself; bigger requests it passes to malloc().
constexpr size_t PYMALLOC_LIMIT = 512;

PyMemAllocatorEx ORIGINAL_MEM{};
PyMemAllocatorEx ORIGINAL_OBJECT{};
PyObjectArenaAllocator ORIGINAL_ARENA{};
std::atomic<bool> INSTALLED{false};
bool HOOKED = false;

// One pair of hooks per domain, each calling its domain's own allocator
// directly. Only requests are hooked: pymalloc hands a block it did not
// make (a sampled one) to realloc() and free(), which know it, so freeing
// and resizing go straight to the original functions.
// A sample taken here may store function ids in the code objects on the
// stack: the interpreter's allocator is not in the middle of anything, and
// the thread holds the GIL (checked: some extensions call in without it).
// It is also where free lists a full collection reopened are closed again
// at the latest.
[[gnu::cold]] void* sample(size_t size, uint64_t weight, bool zeroed) {
  if (!python::holds_main_interpreter_gil()) return memory::allocate_sampled(16, size, weight, zeroed);
  settle_free_lists();
  LabelCodeObjects labelling;
  return memory::allocate_sampled(16, size, weight, zeroed);
}

template <const PyMemAllocatorEx& ORIGINAL>
[[gnu::noinline]] void* hooked_malloc_decided(size_t size) {
  if (size <= PYMALLOC_LIMIT) {
    if (uint64_t weight = memory::should_sample_allocation(size); weight != 0) [[unlikely]] {
      return sample(size, weight, false);
    }
  }
  return ORIGINAL.malloc(ORIGINAL.ctx, size);
}

// A request of an object's size while a hole waits on the free list of
// that size: when it reached the hole, it is sampled as the hole's mark was
// drawn, with the weight of its bytes, until its object shows whether it is
// the pop.
template <const PyMemAllocatorEx& ORIGINAL>
[[gnu::noinline, gnu::cold]] void* hooked_malloc_near_a_hole(size_t size, const void* site) {
  if (python::holds_main_interpreter_gil() && claim_free_list_hole(size, site)) {
    void* block = sample(size, memory::sample_weight(size), false);
    free_list_hole_claimed_by(block);
    return block;
  }
  return ORIGINAL.malloc(ORIGINAL.ctx, size);
}

// The common case is one decision and a tail call into pymalloc: a small
// request of a tracked thread that holds no sample point, of a size no
// free-list hole waits for. Everything else (untracked, suspended, large,
// sampled) takes the full decision. Objects with free lists come from the
// object domain only. PyObject_Malloc calls in here last, so the return
// address is in its caller: where the request comes from.
template <const PyMemAllocatorEx& ORIGINAL>
void* hooked_malloc(void*, size_t size) {
  if (size <= PYMALLOC_LIMIT && memory::take_unsampled_request(size)) [[likely]] {
    if constexpr (&ORIGINAL == &ORIGINAL_OBJECT) {
      if (free_list_hole_may_wait_for(size)) [[unlikely]] {
        return hooked_malloc_near_a_hole<ORIGINAL>(size, __builtin_return_address(0));
      }
    }
    return ORIGINAL.malloc(ORIGINAL.ctx, size);
  }
  return hooked_malloc_decided<ORIGINAL>(size);
}

template <const PyMemAllocatorEx& ORIGINAL>
void* hooked_calloc(void*, size_t count, size_t size) {
  size_t total;
  if (!__builtin_mul_overflow(count, size, &total) && total <= PYMALLOC_LIMIT) {
    if (uint64_t weight = memory::should_sample_allocation(total); weight != 0) [[unlikely]] {
      return sample(total, weight, true);
    }
  }
  return ORIGINAL.calloc(ORIGINAL.ctx, count, size);
}

// The arenas hold the sampled objects' neighbours: never charged, but
// counted whole in the bytes the process holds, whoever makes or frees them.
void* arena_alloc(void*, size_t size) {
  memory::NoTracking guard;
  void* arena = ORIGINAL_ARENA.alloc(ORIGINAL_ARENA.ctx, size);
  if (arena) memory::count_held(static_cast<int64_t>(size));
  return arena;
}

void arena_free(void*, void* pointer, size_t size) {
  memory::NoTracking guard;
  memory::count_held(-static_cast<int64_t>(size));
  ORIGINAL_ARENA.free(ORIGINAL_ARENA.ctx, pointer, size);
}

// The domain is served by pymalloc: no context (the debug hooks of
// PYTHONMALLOC=debug have one, and check a header that sampled blocks lack)
// and not the C library's malloc (PYTHONMALLOC=malloc: its requests are
// already seen by the malloc interposer, and would be counted twice).
bool served_by_pymalloc(PyMemAllocatorDomain domain) {
  PyMemAllocatorEx raw{}, allocator{};
  PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw);
  PyMem_GetAllocator(domain, &allocator);
  return allocator.ctx == nullptr && allocator.malloc != raw.malloc;
}

template <PyMemAllocatorEx& ORIGINAL>
void hook(PyMemAllocatorDomain domain) {
  PyMem_GetAllocator(domain, &ORIGINAL);
  // The context is the original's: realloc and free are the original's.
  PyMemAllocatorEx hooks{ORIGINAL.ctx, &hooked_malloc<ORIGINAL>, &hooked_calloc<ORIGINAL>, ORIGINAL.realloc,
                         ORIGINAL.free};
  PyMem_SetAllocator(domain, &hooks);
}

}  // namespace

void install_allocator_hooks() {
  if (INSTALLED.exchange(true)) return;
  // For the benchmark that measures what the hooks cost.
  if (env::get("__CORVELANT_NO_PYTHON_ALLOCATOR_HOOKS")) return;
  // Otherwise Python's objects reach the profiler as the arenas' mappings
  // or as malloc requests, as in any other program.
  if (!served_by_pymalloc(PYMEM_DOMAIN_MEM) || !served_by_pymalloc(PYMEM_DOMAIN_OBJ)) return;
  hook<ORIGINAL_MEM>(PYMEM_DOMAIN_MEM);
  hook<ORIGINAL_OBJECT>(PYMEM_DOMAIN_OBJ);
  PyObject_GetArenaAllocator(&ORIGINAL_ARENA);
  PyObjectArenaAllocator arenas{nullptr, &arena_alloc, &arena_free};
  PyObject_SetArenaAllocator(&arenas);
  HOOKED = true;
}

bool allocator_hooks_installed() { return HOOKED; }

}  // namespace corvelant::python
