#pragma once

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

// Set-up only: the recorder, status and speech-model commands.
void register_voice_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
