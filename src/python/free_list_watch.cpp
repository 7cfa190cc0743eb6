#include "src/python/free_list_watch.h"

#include "src/memory/allocation/sampled_addresses.h"
#include "src/memory/allocation/sampled_allocation.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/native/free_lists.h"
#include "src/python/allocator_hooks.h"
#include "src/python/cpython.h"

namespace corvelant::python {
namespace {

// The object domain's allocator (the hooks) while a site is looked for,
// and the first request seen meanwhile.
PyMemAllocatorEx HOOKS{};
const void* SITE = nullptr;

void* note_site(void* ctx, size_t size) {
  if (SITE == nullptr) SITE = __builtin_return_address(0);
  return HOOKS.malloc(ctx, size);
}

// Where the one request an empty container's making asks comes from, as
// the hook sees it; with the collector off, so that nothing else runs
// meanwhile. The container is kept in `made`, so that the next is made
// anew and not taken from a free list.
const void* site_of(PyObject* (*make)(), PyObject*& made) {
  PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &HOOKS);
  PyMemAllocatorEx noting = HOOKS;
  noting.malloc = &note_site;
  const int collecting = PyGC_Disable();
  SITE = nullptr;
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &noting);
  made = make();
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &HOOKS);
  if (collecting) PyGC_Enable();
  if (made == nullptr) PyErr_Clear();
  return SITE;
}

// `list()` and `dict()` make their objects with the generic allocator,
// which never takes one from a free list: a claim from there is no pop. The
// hooks see where a request comes from (PyObject_Malloc calls them last).
// The interpreter's build may have its own copy of that allocator in each
// caller, so the places are found by calling them as a program does; one
// that a pop also comes from cannot tell them apart, and is left out.
void tell_generic_allocations_apart() {
  PyObject* made[5] = {};
  const void* pops[] = {
      site_of([]() { return PyList_New(0); }, made[0]),
      site_of([]() { return PyDict_New(); }, made[1]),
  };
  const void* generic[] = {
      site_of([]() { return PyType_GenericAlloc(&PyList_Type, 0); }, made[2]),
      site_of([]() { return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyList_Type)); }, made[3]),
      site_of([]() { return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyDict_Type)); }, made[4]),
  };
  for (PyObject* object : made) Py_XDECREF(object);
  for (const void* site : generic) {
    if (site != nullptr && site != pops[0] && site != pops[1]) add_generic_allocation_site(site);
  }
}

}  // namespace

void watch_python_free_lists() {
  static const free_list_sample_calls SAMPLE_CALLS{
      []() noexcept { return memory::draw_distance(); },
      [](const void* block) noexcept -> int {
        return memory::sampled_addresses::find(reinterpret_cast<uintptr_t>(block)).has_value();
      },
      [](void* block) noexcept { memory::withdraw_report(block); },
  };
  // Without the hooks no pop could be sampled: the lists are kept empty.
  const bool hooked = allocator_hooks_installed();
  watch_free_lists(hooked ? &SAMPLE_CALLS : nullptr);
  if (hooked) tell_generic_allocations_apart();
}

}  // namespace corvelant::python
