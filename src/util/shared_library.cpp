/*
 * Wraps dlopen and dlsym so that a missing library or function raises an Error.
 */
#include "src/util/shared_library.h"

#include <dlfcn.h>

#include "src/util/error.h"

namespace corvelant {

// RTLD_NOW makes unresolved symbols fail here rather than at a first call; RTLD_LOCAL keeps the
// library's symbols from libraries loaded later.
SharedLibrary::SharedLibrary(const char* soname) : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) {
    const char* why = ::dlerror();
    throw Error("Failed to load " + soname_ + ": " + (why ? why : "unknown error"));
  }
}

void* SharedLibrary::address_of(const char* name) const {
  void* address = ::dlsym(handle_, name);
  if (!address) throw Error("Failed to find " + std::string(name) + " in " + soname_);
  return address;
}

}  // namespace corvelant
