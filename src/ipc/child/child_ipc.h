#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "src/memory/api/commands.h"
#include "src/util/channel.h"

// The child side of a multi-process job: one thread that connects to the
// parent's socket, forwards this process's memory commands to it, and
// answers its requests for call stacks.
namespace corvelant::ipc {

// Starts the child's IPC thread (detached). `forwarding_done` is set once
// forwarding has ended, for whatever reason.
void start_child_ipc_thread(std::string ipc_directory, Receiver<memory::TrackingCommand> commands,
                            std::shared_ptr<std::atomic<bool>> forwarding_done);

// Asks the interpreter to register the exit hook that drains the command
// queue, from the main thread at its next opportunity.
void register_shutdown_hook();

}  // namespace corvelant::ipc
