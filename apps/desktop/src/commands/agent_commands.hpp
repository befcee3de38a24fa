#pragma once

// The file agent's folder grants, the file preview, and asking and stopping
// a question.

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

// The limits of a preview: one file of at most 8 MiB, at most 24,000
// masked characters shown.
inline constexpr std::uint64_t kPreviewMaxFileBytes = 8'388'608;
inline constexpr std::uint64_t kPreviewContextChars = 24'000;

// Set-up only. Adds agent_add_folder, agent_grants, agent_remove_folder,
// agent_set_folder_enabled, agent_preview, agent_ask and agent_stop.
void register_agent_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
