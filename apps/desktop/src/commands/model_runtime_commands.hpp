#pragma once

// The model-library commands that must go through the inference runtime:
// the look ahead before a switch, and the deletion of a model, which first
// makes the runtime let go of it.

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

// Set-up only. Adds plan_model_switch and delete_model.
void register_model_runtime_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
