/*
 * Appends the socket's name to the directory: "/tmp/a" and "/tmp/a/" both give
 * "/tmp/a/memory.sock".
 */
#include "src/ipc/socket_path.h"

namespace corvelant::ipc {

std::string socket_path(const std::string& ipc_directory) {
  std::string path = ipc_directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "memory.sock";
}

}  // namespace corvelant::ipc
