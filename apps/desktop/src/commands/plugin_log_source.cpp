/*
 * Hands out the log lines of the host services, or an empty list without them.
 */
#include "app/state.hpp"
#include "commands/plugin_commands.hpp"

namespace sorvanel::desktop::commands {

std::vector<std::string> plugin_log_lines(const state::AppState& state) {
    if (!state.plugin_services) return {};
    return state.plugin_services->log_lines();
}

}  // namespace sorvanel::desktop::commands
