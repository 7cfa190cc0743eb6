// dlsym: a program that looks the allocator up on the C library's own handle
// (ctypes.CDLL("libc.so.6").malloc, cffi's dlopen of libc) gets this
// library's functions, as every other caller does through the global scope.
// Memory taken that way is then counted, and freed through the same door.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

using Dlsym = void* (*)(void*, const char*) noexcept;

struct Interposed {
  const char* name;
  void* ours;
};

// Every allocator function this library stands in for.
const Interposed INTERPOSED[] = {
    {"malloc", reinterpret_cast<void*>(&::malloc)},
    {"calloc", reinterpret_cast<void*>(&::calloc)},
    {"realloc", reinterpret_cast<void*>(&::realloc)},
    {"reallocarray", reinterpret_cast<void*>(&::reallocarray)},
    {"free", reinterpret_cast<void*>(&::free)},
    {"posix_memalign", reinterpret_cast<void*>(&::posix_memalign)},
    {"aligned_alloc", reinterpret_cast<void*>(&::aligned_alloc)},
    {"memalign", reinterpret_cast<void*>(&::memalign)},
    {"valloc", reinterpret_cast<void*>(&::valloc)},
    {"pvalloc", reinterpret_cast<void*>(&::pvalloc)},
    {"malloc_usable_size", reinterpret_cast<void*>(&::malloc_usable_size)},
    {"mmap", reinterpret_cast<void*>(&::mmap)},
    {"mmap64", reinterpret_cast<void*>(&::mmap64)},
    {"munmap", reinterpret_cast<void*>(&::munmap)},
    {"mremap", reinterpret_cast<void*>(&::mremap)},
};

bool defined_by_the_c_library(void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  return std::strncmp(slash ? slash + 1 : info.dli_fname, "libc.so", 7) == 0;
}

}  // namespace

extern "C" {

// The C library's dlsym, found once this library is loaded (dlvsym is not
// interposed, so its RTLD_NEXT is taken from here).
[[gnu::visibility("hidden")]] Dlsym corvelant_libc_dlsym = nullptr;

[[gnu::constructor]] static void find_the_c_librarys_dlsym() {
  corvelant_libc_dlsym = reinterpret_cast<Dlsym>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34"));
  if (!corvelant_libc_dlsym) corvelant_libc_dlsym = reinterpret_cast<Dlsym>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5"));
}

// A lookup on a handle: the C library's answer, but for the allocator's
// functions, which are ours.
[[gnu::visibility("hidden")]] void* corvelant_dlsym_on_a_handle(void* handle, const char* name) noexcept {
  if (!corvelant_libc_dlsym) find_the_c_librarys_dlsym();
  void* found = corvelant_libc_dlsym(handle, name);
  if (!found || !name) return found;
  for (const Interposed& function : INTERPOSED) {
    if (std::strcmp(name, function.name) == 0) {
      return found != function.ours && defined_by_the_c_library(found) ? function.ours : found;
    }
  }
  return found;
}

// The C library's dlsym reads its caller's address to find what RTLD_NEXT
// (and RTLD_DEFAULT's namespace) mean: those two are handed on with a jump,
// so that the caller is still the program's. Anything else is a handle.
__asm__(R"(
    .text
    .globl dlsym
    .type dlsym, @function
dlsym:
    lea -1(%rdi), %rax
    cmp $-3, %rax
    jbe 1f
    mov corvelant_libc_dlsym(%rip), %rax
    test %rax, %rax
    jz 1f
    jmp *%rax
1:
    jmp corvelant_dlsym_on_a_handle
    .size dlsym, .-dlsym
)");

}  // extern "C"
