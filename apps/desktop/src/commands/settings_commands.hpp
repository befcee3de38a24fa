#pragma once

// Reading and changing the user settings from the interface. The writers
// take the settings lock around their read-change-write of the stored row so
// that none of them writes back a stale copy of a field another has just
// changed; reading takes no lock and sees the record as last written.

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

// Set-up only. Adds get_settings, save_settings and set_chat_thinking.
void register_settings_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
