#pragma once

// The bodies of the model-library commands that act on the models folder:
// the model list with its per-model assessment, re-verification, and the
// download commands (the jobs themselves are in download_jobs).

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

// Set-up only.
void register_model_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
