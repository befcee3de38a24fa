#include "commands/plugin_commands.hpp"

#include "state.hpp"

namespace sorvanel::desktop::commands {

// FIXME: the window's host services keep the plug-in log lines; until the
// state holds them there are none to show.
std::vector<std::string> plugin_log_lines(const state::AppState&) { return {}; }

}  // namespace sorvanel::desktop::commands
