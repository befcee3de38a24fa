#pragma once

// What the plug-in worker does to itself before it reads a byte of the
// module: it keeps only the channel (descriptor 0) and standard error, dumps
// no core, may gain no privileges, and may make only the system calls a run
// needs. Apart from the worker's main so that a test can confine a process
// of its own the same way and see what the rules forbid.

#include <optional>
#include <string>

namespace sorvanel::plugin_host::worker {

// Confines the calling process, which must hold a single thread. Nullopt
// once every rule is in place; otherwise which step failed and why (the
// process is then only partly confined and must not run a module).
std::optional<std::string> confine_process();

// False where the system call filter is left out: off x86-64, and in a
// sanitized build, whose runtime needs far more calls than a run does.
bool system_calls_filtered();

}  // namespace sorvanel::plugin_host::worker
