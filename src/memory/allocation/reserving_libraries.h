#pragma once

// Libraries that map a large buffer pool up front and touch a sliver of it:
// OpenBLAS maps about 128 MiB on a thread's first matrix product, of which
// a few MiB are ever used. Charged to the Python line that called it, the
// pool would outweigh what that line really holds; such mappings are kept
// out of the memory in use and reported as reserved instead.
namespace corvelant::memory {

// True when code at `caller` belongs to such a library. Lock-free; meant for
// the rare mapping path only.
bool is_in_reserving_library(const void* caller) noexcept;

}  // namespace corvelant::memory
