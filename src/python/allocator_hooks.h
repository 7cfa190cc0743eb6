#pragma once

// Sampling of what Python's own allocator serves.
//
// Python's object and memory domains (PyObject_Malloc, PyMem_Malloc) serve
// requests of up to 512 bytes from pymalloc's arenas, which the C library's
// malloc never sees; the arenas themselves are 1 MiB anonymous mappings.
// Left alone, each arena would be charged in full to whichever line needed a
// new one. Instead, the requests pymalloc serves count towards the same
// per-thread sampling as malloc, a sampled one is served as a sampled block
// (which pymalloc's free and realloc hand back to free() and realloc(), as
// they do with every pointer outside their arenas), and the arenas are not
// charged at all. Larger requests go on to malloc(), which samples them.
namespace corvelant::python {

// Installs the hooks once per process; the GIL must be held.
void install_allocator_hooks();

// Whether the hooks are in place (not when the interpreter's allocator is
// not pymalloc, or a benchmark turned them off).
bool allocator_hooks_installed();

}  // namespace corvelant::python
