// The interposed _exit (what os._exit calls) and exec functions: the job's
// process writes the report of the work so far before it ends or replaces
// its image without exit handlers, and removes the job's IPC directory as
// exit() would have. In any other process (a forked or vforked child, for
// one) they do nothing but what the C library's do.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <alloca.h>
#include <cstdarg>

#include "src/ipc/ipc_directory.h"
#include "src/job/process_end.h"

namespace {

using Execve = int (*)(const char*, char* const[], char* const[]);
using Execv = int (*)(const char*, char* const[]);
using Fexecve = int (*)(int, char* const[], char* const[]);

struct RealExec {
  Execve execve = nullptr;
  Execv execv = nullptr;
  Execv execvp = nullptr;
  Execve execvpe = nullptr;
  Fexecve fexecve = nullptr;
};
RealExec REAL;

// Resolved when the library loads: a vforked child must not call dlsym.
[[gnu::constructor]] void resolve_real_exec() {
  REAL.execve = reinterpret_cast<Execve>(::dlsym(RTLD_NEXT, "execve"));
  REAL.execv = reinterpret_cast<Execv>(::dlsym(RTLD_NEXT, "execv"));
  REAL.execvp = reinterpret_cast<Execv>(::dlsym(RTLD_NEXT, "execvp"));
  REAL.execvpe = reinterpret_cast<Execve>(::dlsym(RTLD_NEXT, "execvpe"));
  REAL.fexecve = reinterpret_cast<Fexecve>(::dlsym(RTLD_NEXT, "fexecve"));
}

void before_the_image_goes() {
  corvelant::job::finish_job_before_exit();
  corvelant::ipc::remove_owned_ipc_directory();
}

int unavailable() {
  errno = ENOSYS;
  return -1;
}

// The argument list of an execl-style call, on the stack as the C library
// builds it; `last` is what follows the terminating null (execle's envp).
#define COLLECT_ARGUMENTS(first, argv, last)                    \
  size_t count = 1;                                             \
  {                                                             \
    va_list counting;                                           \
    va_start(counting, first);                                  \
    while (va_arg(counting, const char*) != nullptr) ++count;   \
    va_end(counting);                                           \
  }                                                             \
  char** argv = static_cast<char**>(alloca((count + 1) * sizeof(char*))); \
  {                                                             \
    va_list arguments;                                          \
    va_start(arguments, first);                                 \
    argv[0] = const_cast<char*>(first);                         \
    for (size_t i = 1; i <= count; ++i) argv[i] = va_arg(arguments, char*); \
    last;                                                       \
    va_end(arguments);                                          \
  }

}  // namespace

extern "C" {

[[gnu::visibility("default"), noreturn]] void _exit(int status) {
  before_the_image_goes();
  // What the C library's _exit does; safe in a vfork child too.
  for (;;) ::syscall(SYS_exit_group, status);
}

[[gnu::visibility("default"), gnu::alias("_exit"), noreturn]] void _Exit(int status);

[[gnu::visibility("default")]] int execve(const char* path, char* const argv[], char* const envp[]) {
  before_the_image_goes();
  return REAL.execve ? REAL.execve(path, argv, envp) : unavailable();
}

[[gnu::visibility("default")]] int execv(const char* path, char* const argv[]) {
  before_the_image_goes();
  return REAL.execv ? REAL.execv(path, argv) : unavailable();
}

[[gnu::visibility("default")]] int execvp(const char* file, char* const argv[]) {
  before_the_image_goes();
  return REAL.execvp ? REAL.execvp(file, argv) : unavailable();
}

[[gnu::visibility("default")]] int execvpe(const char* file, char* const argv[], char* const envp[]) {
  before_the_image_goes();
  return REAL.execvpe ? REAL.execvpe(file, argv, envp) : unavailable();
}

[[gnu::visibility("default")]] int fexecve(int fd, char* const argv[], char* const envp[]) {
  before_the_image_goes();
  return REAL.fexecve ? REAL.fexecve(fd, argv, envp) : unavailable();
}

[[gnu::visibility("default")]] int execl(const char* path, const char* arg, ...) {
  COLLECT_ARGUMENTS(arg, argv, (void)0)
  return execv(path, argv);
}

[[gnu::visibility("default")]] int execlp(const char* file, const char* arg, ...) {
  COLLECT_ARGUMENTS(arg, argv, (void)0)
  return execvp(file, argv);
}

[[gnu::visibility("default")]] int execle(const char* path, const char* arg, ...) {
  char* const* envp = nullptr;
  COLLECT_ARGUMENTS(arg, argv, envp = va_arg(arguments, char* const*))
  return execve(path, argv, envp);
}

}  // extern "C"
