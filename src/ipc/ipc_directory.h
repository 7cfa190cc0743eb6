#pragma once

#include <string>

// The job's private IPC directory: made by the top-level process, holding
// the socket its children connect to, and removed when that process ends.
namespace corvelant::ipc {

// Makes a new directory only this user can enter, named ".tmp" and six
// random characters, under $TMPDIR. When the socket's path there would be
// too long for a Unix socket address, or $TMPDIR is unusable, under /tmp.
// Throws IoError when neither works.
std::string create_private_ipc_directory();

// Removes the directory and its socket when this process exits, however it
// exits short of a signal or a crash: by exit() or by _exit(). Children,
// forked or not, never remove it.
void remove_at_exit(const std::string& ipc_directory);

// Removes the directory now if this process made it; async-signal-safe.
void remove_owned_ipc_directory() noexcept;

// Whether the calling process made the directory (the job's top-level
// process): false in every child, vfork children included. Safe anywhere.
bool is_owner_process() noexcept;

}  // namespace corvelant::ipc
