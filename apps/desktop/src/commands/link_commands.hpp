#pragma once

// The commands that work on links to GGUF files on the model hub: the
// inspection that answers what a link names and what would stop it from
// being added, and the download that hands a clean link to the download jobs.

#include "commands/registry.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/models/hub.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace sorvanel::desktop::state {
struct AppState;
}

namespace sorvanel::desktop::commands {

inline constexpr std::uint64_t kLinkDiskReserve = 2'147'483'648;

struct LinkInspection {
    models::hub::HubFile file;
    std::vector<models::gguf::ModelProblem> problems;
    core::ModelFit fit = core::ModelFit::Unknown;
    std::optional<std::uint32_t> memory_class_gb;
    std::optional<std::uint64_t> estimated_memory_bytes;
};

// {"file","problems","fit","memory_class_gb","estimated_memory_bytes"}
core::json::Json link_inspection_to_json(const LinkInspection& inspection);

// Resolves the link against the state's hub and judges the file against this
// machine: the header's problems, then too little memory in all, then too
// little disk for the file plus 2 GiB. Throws CoreError.
LinkInspection inspect_link(const state::AppState& state, std::string_view link);

// The inference runtime's architecture check, as the model library asks it.
models::gguf::ArchitectureCheck architecture_check_of(const state::AppState& state);

// Set-up only.
void register_link_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
