/*
 * Creates the private directory for the IPC socket and removes it when the owning process exits.
 * remove_at_exit copies both paths into fixed buffers and records the process id, which removal
 * checks before touching the file system.
 */
#include "src/ipc/ipc_directory.h"

#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/ipc/socket_path.h"
#include "src/util/env.h"
#include "src/util/error.h"

namespace corvelant::ipc {
namespace {

// Fixed storage, so removal allocates nothing and may run in a signal
// handler or after the heap is gone.
char OWNED_SOCKET[sizeof(sockaddr_un::sun_path)];
char OWNED_DIRECTORY[sizeof(sockaddr_un::sun_path)];
std::atomic<pid_t> OWNER{0};

// Gives nullopt when the base is empty, when the socket path would not fit in sun_path with its
// terminating zero, or when mkdtemp fails. The caller can then try another base.
std::optional<std::string> make_directory_under(std::string base) {
  if (base.empty()) return std::nullopt;
  if (!base.ends_with('/')) base += '/';
  std::string path = base + ".tmpXXXXXX";
  if (socket_path(path).size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  // mkdtemp replaces the six X's in place, so path holds the real name afterwards.
  if (!::mkdtemp(path.data())) return std::nullopt;
  return path;
}

}  // namespace

std::string create_private_ipc_directory() {
  // A TMPDIR that is too long or not writable falls through to /tmp.
  if (auto made = make_directory_under(env::get("TMPDIR").value_or("/tmp"))) return *made;
  if (auto made = make_directory_under("/tmp")) return *made;
  throw IoError::from_errno(errno, "Failed to create the IPC directory");
}

void remove_at_exit(const std::string& ipc_directory) {
  std::string socket = socket_path(ipc_directory);
  if (socket.size() >= sizeof OWNED_SOCKET) return;
  std::memcpy(OWNED_SOCKET, socket.c_str(), socket.size() + 1);
  std::memcpy(OWNED_DIRECTORY, ipc_directory.c_str(), ipc_directory.size() + 1);
  static std::atomic<bool> registered{false};
  OWNER.store(::getpid());
  // The exit handler is registered once; later calls only replace the stored paths and owner.
  if (!registered.exchange(true)) std::atexit([] { remove_owned_ipc_directory(); });
}

// A forked child inherits the buffers and the exit handler but has another process id, so it
// leaves its parent's directory in place. Zero means no directory was recorded.
bool is_owner_process() noexcept {
  pid_t owner = OWNER.load();
  return owner != 0 && owner == ::getpid();
}

// The socket goes first because rmdir removes only an empty directory.
void remove_owned_ipc_directory() noexcept {
  if (!is_owner_process()) return;
  ::unlink(OWNED_SOCKET);
  ::rmdir(OWNED_DIRECTORY);
}

}  // namespace corvelant::ipc
