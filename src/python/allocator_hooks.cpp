#include "src/python/allocator_hooks.h"

#include <atomic>

#include "src/memory/allocation/sampled_allocation.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/python/cpython.h"
#include "src/util/env.h"

namespace corvelant::python {
namespace {

// What pymalloc serves itself; bigger requests it passes to malloc().
constexpr size_t PYMALLOC_LIMIT = 512;

PyMemAllocatorEx ORIGINAL_MEM{};
PyMemAllocatorEx ORIGINAL_OBJECT{};
PyObjectArenaAllocator ORIGINAL_ARENA{};
std::atomic<bool> INSTALLED{false};

void* hooked_malloc(void* context, size_t size) {
  const auto* original = static_cast<const PyMemAllocatorEx*>(context);
  if (size <= PYMALLOC_LIMIT) {
    if (uint64_t weight = memory::should_sample_allocation(size); weight != 0) [[unlikely]] {
      return memory::allocate_sampled(16, size, weight, false);
    }
  }
  return original->malloc(original->ctx, size);
}

void* hooked_calloc(void* context, size_t count, size_t size) {
  const auto* original = static_cast<const PyMemAllocatorEx*>(context);
  size_t total;
  if (!__builtin_mul_overflow(count, size, &total) && total <= PYMALLOC_LIMIT) {
    if (uint64_t weight = memory::should_sample_allocation(total); weight != 0) [[unlikely]] {
      return memory::allocate_sampled(16, total, weight, true);
    }
  }
  return original->calloc(original->ctx, count, size);
}

// A sampled block is not in pymalloc's arenas: these hand it to realloc()
// and free(), which know it.
void* hooked_realloc(void* context, void* pointer, size_t size) {
  const auto* original = static_cast<const PyMemAllocatorEx*>(context);
  return original->realloc(original->ctx, pointer, size);
}

void hooked_free(void* context, void* pointer) {
  const auto* original = static_cast<const PyMemAllocatorEx*>(context);
  original->free(original->ctx, pointer);
}

// The arenas hold the sampled objects' neighbours: never charged.
void* arena_alloc(void*, size_t size) {
  memory::NoTracking guard;
  return ORIGINAL_ARENA.alloc(ORIGINAL_ARENA.ctx, size);
}

void arena_free(void*, void* pointer, size_t size) {
  memory::NoTracking guard;
  ORIGINAL_ARENA.free(ORIGINAL_ARENA.ctx, pointer, size);
}

void hook(PyMemAllocatorDomain domain, PyMemAllocatorEx& original) {
  PyMem_GetAllocator(domain, &original);
  PyMemAllocatorEx hooks{&original, &hooked_malloc, &hooked_calloc, &hooked_realloc, &hooked_free};
  PyMem_SetAllocator(domain, &hooks);
}

}  // namespace

void install_allocator_hooks() {
  if (INSTALLED.exchange(true)) return;
  // For the benchmark that measures what the hooks cost.
  if (env::get("__CORVELANT_NO_PYTHON_ALLOCATOR_HOOKS")) return;
  hook(PYMEM_DOMAIN_MEM, ORIGINAL_MEM);
  hook(PYMEM_DOMAIN_OBJ, ORIGINAL_OBJECT);
  PyObject_GetArenaAllocator(&ORIGINAL_ARENA);
  PyObjectArenaAllocator arenas{nullptr, &arena_alloc, &arena_free};
  PyObject_SetArenaAllocator(&arenas);
}

}  // namespace corvelant::python
