#pragma once

#include <string>

namespace corvelant::ipc {

// The parent's socket inside the job's IPC directory: the directory, one
// "/" and "memory.sock".
std::string socket_path(const std::string& ipc_directory);

}  // namespace corvelant::ipc
