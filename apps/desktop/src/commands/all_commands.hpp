#pragma once

// The registry of every command body the program has. Each subsystem keeps
// its bodies next to its code and is added here once.

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

CommandRegistry build_command_registry();

}  // namespace sorvanel::desktop::commands
