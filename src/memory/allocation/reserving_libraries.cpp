#include "src/memory/allocation/reserving_libraries.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace corvelant::memory {

bool is_in_reserving_library(const void* caller) noexcept {
  dl_find_object found{};
  if (_dl_find_object(const_cast<void*>(caller), &found) != 0 || !found.dlfo_link_map) return false;
  const char* path = found.dlfo_link_map->l_name;
  // Debian's build is libblas.so.3 in an openblas-* folder; wheels bundle
  // libopenblas64_p-r0-<hash>.so, scipy libopenblasp-r0.
  return path && std::strstr(path, "openblas") != nullptr;
}

}  // namespace corvelant::memory
