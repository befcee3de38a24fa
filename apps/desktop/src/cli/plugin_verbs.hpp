#pragma once

// The `plugin` verb: the plug-in host's limits, the installed plug-ins,
// installing, enabling, granting and uninstalling, and one capability run
// with a text input. Each subcommand is a thin layer over the registry and
// the call session, through the console's context.

#include "cli/context.hpp"

#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugins/registry.hpp"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::desktop::cli {

// `words`: the subcommand, then its arguments. Throws CoreError.
std::string plugin_command(CliContext& context, std::span<const std::string> words);

// "<id> <version> [enabled|disabled[, incompatible]] host_api=<range>
// granted=[<names>] capabilities=[<ids>]"
std::string plugin_list_line(const plugins::InstalledPlugin& plugin);

// One permission word ("ai_inference"); InvalidInput "unknown permission: x"
// for anything else, the printed names ("AiInference") included.
plugins::Permission parse_permission(std::string_view word);

// "<function> -> <outcome>" per host call, in call order.
std::vector<std::string> host_call_lines(const std::vector<plugin_host::HostCallRecord>& calls);

// All of `in` as a run's input. More than `max_bytes` fails with the run's
// own size error after reading one byte past the limit, so an endless input
// ends; a read error or text that is not UTF-8 fails with Io
// "cannot read stdin: …".
std::string read_stdin_text(std::FILE* in, std::uint64_t max_bytes);

}  // namespace sorvanel::desktop::cli
