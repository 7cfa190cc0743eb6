/*
 * Asks the dynamic linker which file holds this function's address and keeps that path up to its
 * last slash.
 */
#include "src/util/own_location.h"

#include <dlfcn.h>

namespace corvelant {

std::string folder_of_this_library() {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&folder_of_this_library), &self) || !self.dli_fname) return {};
  std::string path = self.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace corvelant
