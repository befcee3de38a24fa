#pragma once

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

// The inference runtime's commands.
void register_runtime_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
