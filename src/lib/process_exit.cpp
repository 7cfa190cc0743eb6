// The interposed _exit (what os._exit calls): the top-level process of a job
// removes the job's IPC directory on its way out, as exit() would have.
#include <sys/syscall.h>
#include <unistd.h>

#include "src/ipc/ipc_directory.h"

extern "C" [[gnu::visibility("default"), noreturn]] void _exit(int status) {
  corvelant::ipc::remove_owned_ipc_directory();
  // What the C library's _exit does; safe in a vfork child too.
  for (;;) ::syscall(SYS_exit_group, status);
}

extern "C" [[gnu::visibility("default"), gnu::alias("_exit"), noreturn]] void _Exit(int status);
