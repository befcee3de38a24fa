#pragma once

// The bodies of the model-library commands that act on the models folder:
// re-verifying an installed model's file and listing the installed models.

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

// Set-up only. Adds verify_model and list_installed_models.
void register_model_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
