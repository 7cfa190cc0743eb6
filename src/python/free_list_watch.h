#pragma once

namespace corvelant::python {

// Starts watching the interpreter's free lists (free_lists.h), whose pops
// are sampled through the allocator hooks; without the hooks the lists are
// kept empty. After install_allocator_hooks(), with the GIL held.
void watch_python_free_lists();

}  // namespace corvelant::python
