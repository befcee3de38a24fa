#pragma once

// The plug-in commands of the window: listing, enabling and granting
// (immediate, short reads and writes of the registry file), installing,
// uninstalling and running a capability (background: a copy of a package or
// a whole plug-in run).

#include "commands/registry.hpp"

#include <string>
#include <vector>

namespace sorvanel::desktop::state {
struct AppState;
}

namespace sorvanel::desktop::commands {

// Set-up only. Adds list_plugins, plugin_runtime_info, plugin_logs,
// set_plugin_enabled, set_plugin_grant, install_plugin, uninstall_plugin and
// run_plugin_capability.
void register_plugin_commands(CommandRegistry& registry);

// The plug-in log lines the host services keep, oldest first; empty while
// the state has no host services. Any thread.
std::vector<std::string> plugin_log_lines(const state::AppState& state);

}  // namespace sorvanel::desktop::commands
