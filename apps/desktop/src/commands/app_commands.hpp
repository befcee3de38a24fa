#pragma once

// Commands about the program as a whole: what the interface is talking to,
// the third-party notices shipped beside it, a way for the interface to log a
// failure it cannot explain, and the update check.

#include "commands/registry.hpp"

#include "sorvanel/core/json.hpp"

#include <filesystem>
#include <string>

namespace sorvanel::desktop::commands {

inline constexpr const char* kNoticesLogTarget = "sorvanel_desktop::notices";

// The whole notices file of `folder` as text. Throws CoreError: NotFound when
// the file does not exist, Io "cannot read <path>: <reason>" for any other
// failure, text that is not UTF-8 included.
std::string read_third_party_notices(const std::filesystem::path& folder);

// Set-up only. Adds app_info, third_party_notices, report_interface_error and
// check_for_update.
void register_app_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
