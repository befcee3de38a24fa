#pragma once

// Every command the interface may call, with the way it runs. The table is
// the one place that knows which names exist; a body is added for a name by
// the subsystem that owns it (see registry.hpp).

#include <optional>
#include <span>
#include <string_view>

namespace sorvanel::desktop::commands {

enum class CommandMode {
    // Runs to completion on the thread that delivers the request and must
    // stay short: it holds up the window while it runs.
    Immediate,
    // Runs on the worker pool and answers when its body ends.
    Background,
};

struct CommandInfo {
    std::string_view name;
    CommandMode mode;
};

// All commands, in the order the interface's areas list them.
std::span<const CommandInfo> command_table();

// Exact, case-sensitive match over the whole name; no prefix, no alias.
std::optional<CommandMode> find_command(std::string_view name);

}  // namespace sorvanel::desktop::commands
