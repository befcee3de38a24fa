/*
 * Runs the console's plug-in subcommands: each checks its words, calls the registry or the
 * capability runner, and returns the text to print. Failures leave as exceptions, so a returned
 * string means that the call went through. Changes to a plug-in go through the registry, and most
 * replies are built from the record it hands back, not from what was typed. A run is the longest
 * path: input, plug-in lookup, model server if needed, the call itself, then the report.
 */
#include "cli/plugin_verbs.hpp"

#include "cli/console_input.hpp"
#include "cli/console_text.hpp"
#include "cli/usage.hpp"
#include "services/plugin_records.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/plugins/install.hpp"
#include "sorvanel/plugins/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace sorvanel::desktop::cli {

namespace {

namespace registry = plugins::registry;

// `show` turns one item into its text. The separator depends on whether anything has been written
// yet, so an empty list gives an empty string, which the callers print as "[]".
template <class Items, class Show>
std::string joined(const Items& items, Show show) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        out += show(item);
    }
    return out;
}

std::string granted_names(const plugins::PermissionGrant& grant) {
    return joined(grant.granted,
                  [](plugins::Permission p) { return std::string(plugins::permission_name(p)); });
}

// The run's own error for too long an input, as the session words it.
core::CoreError input_too_long(std::uint64_t max_bytes) {
    return core::CoreError::invalid_input(fmt::format("input must be at most {} bytes", max_bytes));
}

std::string info(const CliContext& context) {
    // These are the limits of the same runner that carries out `run`, so the text shows what
    // applies to a run. 16 pages of 64 KiB make one MiB: 1024 pages print as 64, and a remainder
    // is dropped, so 100 pages print as 6.
    const auto& limits = context.plugin_runner.limits;
    std::string text = fmt::format(
        "Host API      {}\nData dir      {}\nPlugins dir   {}\nMemory limit  {} MiB\n"
        "Timeout       {} ms\nHost calls    {} per run\n"
        "Inference     answered by the local model that Sorvanel has loaded, through the host "
        "services; never a mock answer\nHost functions:",
        plugins::kHostApiVersion, registry::display_path(context.layout.root),
        registry::display_path(context.layout.plugins),
        limits.memory_pages / 16,  // pages of 64 KiB
        plugin_records::whole_ms(limits.timeout), limits.max_host_calls);
    // The names are padded to 26 characters so that the second column lines up; a longer name is
    // not cut but pushes its own line to the right.
    for (const auto& function : plugin_records::kHostFunctions) {
        text += function.permission ? fmt::format("\n  {:<26} requires {}", function.name,
                                                  plugins::permission_name(*function.permission))
                                    : fmt::format("\n  {:<26} no permission", function.name);
    }
    return text;
}

std::string list(const CliContext& context) {
    const auto installed = registry::scan_packages(*context.plugins);
    if (installed.empty()) return "no plugins installed";
    std::string out;
    for (const auto& plugin : installed) {
        if (!out.empty()) out += '\n';
        out += plugin_list_line(plugin);
    }
    return out;
}

// Every word is parsed before the registry is called, so one unknown permission fails the command
// with nothing changed. A list of nothing but commas gives an empty grant, which is the same call
// that `revoke` makes.
std::string grant(CliContext& context, std::span<const std::string> words) {
    const std::string& id = required_arg(words, 1, "a plugin id");
    const std::string& list = required_arg(words, 2, "a comma-separated permission list");
    plugins::PermissionGrant wanted;
    std::size_t start = 0;
    // For "a, b" the pieces are "a" and " b", trimmed to "b". Without a further comma the end of
    // the list stands in for it, so `start` becomes size + 1 and the loop ends. A trailing comma
    // only leads to one more empty piece, which is skipped.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view piece =
            core::text::trim(std::string_view(list).substr(start, comma - start));
        // Empty pieces are dropped here because parse_permission would reject them as unknown.
        // Repeated words are passed on as written.
        if (!piece.empty()) wanted.granted.push_back(parse_permission(piece));
        start = comma + 1;
    }
    const auto plugin = registry::validate_grant(*context.plugins, id, wanted);
    return fmt::format("{} granted [{}]", plugin.manifest.id, granted_names(plugin.granted));
}

std::string run(CliContext& context, std::span<const std::string> words) {
    const std::string& id = required_arg(words, 1, "a plugin id");
    const std::string& capability = required_arg(words, 2, "a capability id");
    const auto& runner = context.plugin_runner;
    // A fourth word counts as the input even when it is empty; only when it is absent is stdin
    // read. That happens before the plug-in is looked up, so a mistyped id is reported only after
    // the input has ended. The size limit here applies to stdin alone.
    const std::string input =
        words.size() > 3 ? words[3]
                         : read_stdin_text(context.console.in, runner.limits.max_input_bytes);
    const auto plugin = registry::get_plugin(*context.plugins, id);
    // A plug-in allowed to ask the model needs the server looked for first;
    // otherwise its question meets a runtime that never probed for one.
    if (std::ranges::find(plugin.granted.granted, plugins::Permission::AiInference) !=
        plugin.granted.granted.end())
        context.served_runtime();
    const plugin_host::CapabilityCall call{capability, input, "en", nullptr};
    // Declared outside the try block because the report below needs it; the block covers only the
    // call, so that just its errors are rewritten. Their kind is kept and only the message
    // changes.
    plugin_host::CapabilityRun result;
    try {
        result = plugin_host::run_capability(runner, plugin, call);
    } catch (const core::CoreError& error) {
        // A plug-in's reported code and message reach the terminal here; as
        // printed they must not be able to drive it.
        throw core::CoreError(error.kind(), visible_controls(error.message()));
    }
    // Each line after the first brings its own break and two blanks, matching the indent that the
    // format string below gives the first. A run without host calls leaves that line blank.
    std::string calls;
    for (const auto& line : host_call_lines(result.host_calls)) {
        if (!calls.empty()) calls += "\n  ";
        calls += line;
    }
    // The output is the plug-in's text: shown, never obeyed, so a plug-in
    // without the clipboard grant cannot set the clipboard through the
    // terminal's escape sequences.
    return fmt::format(
        "--- output ---\n{}\n--- host calls ---\n  {}\n--- meta ---\nmock_ai={} "
        "duration_ms={}",
        visible_controls(result.output), calls, true_false(result.used_mock_ai),
        result.duration_ms);
}

}  // namespace

// Enabled and compatible are separate flags, so a plug-in can show as "[enabled, incompatible]".
// Permissions and capabilities are separated by blanks, not by the commas that `grant` takes.
std::string plugin_list_line(const plugins::InstalledPlugin& plugin) {
    const auto& manifest = plugin.manifest;
    return fmt::format(
        "{} {} [{}{}] host_api={} granted=[{}] capabilities=[{}]", manifest.id, manifest.version,
        plugin.enabled ? "enabled" : "disabled", plugin.compatible ? "" : ", incompatible",
        manifest.host_api, granted_names(plugin.granted),
        joined(manifest.capabilities, [](const plugins::PluginCapability& c) { return c.id; }));
}

plugins::Permission parse_permission(std::string_view word) {
    if (const auto permission = plugins::permission_from_word(word)) return *permission;
    throw core::CoreError::invalid_input(fmt::format("unknown permission: {}", shown(word)));
}

// One line per record with nothing merged or left out, so repeated calls to one function show as
// repeated lines.
std::vector<std::string> host_call_lines(const std::vector<plugin_host::HostCallRecord>& calls) {
    std::vector<std::string> lines;
    lines.reserve(calls.size());
    for (const auto& call : calls)
        lines.push_back(fmt::format("{} -> {}", call.function, plugin_records::outcome_text(call)));
    return lines;
}

std::string read_stdin_text(std::FILE* in, std::uint64_t max_bytes) {
    // Capped one below the largest size_t so that reading one byte past the limit cannot wrap
    // round to zero. The comparison is made in 64 bits, before the cast, so a large limit is not
    // cut off where size_t is narrower.
    const auto limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max() - 1));
    // The error is built in advance from the uncapped `max_bytes`, so its message names the limit
    // that was configured.
    return read_input_up_to(in, limit, input_too_long(max_bytes));
}

std::string plugin_command(CliContext& context, std::span<const std::string> words) {
    // words[0] must not be touched when no words were given; an empty `sub` then leads to the
    // usage text, as `help` does.
    const std::string_view sub = words.empty() ? std::string_view() : std::string_view(words[0]);
    if (sub.empty() || sub == "help" || sub == "--help" || sub == "-h") return usage_text();
    if (sub == "info") return info(context);
    if (sub == "list") return list(context);
    if (sub == "install") {
        const std::string& folder = required_arg(words, 1, "a package directory");
        const auto plugin = registry::install_plugin_package(*context.plugins, folder);
        return fmt::format("installed {} {} (disabled, nothing granted) from {}",
                           plugin.manifest.id, plugin.manifest.version, shown(folder));
    }
    // One branch serves both words, and the reply reads the state from the returned record, so it
    // tells what the registry now holds.
    if (sub == "enable" || sub == "disable") {
        const std::string& id = required_arg(words, 1, "a plugin id");
        const auto plugin = registry::set_enabled(
            *context.plugins, id,
            sub == "enable" ? registry::Enablement::Enabled : registry::Enablement::Disabled);
        return fmt::format("{} is now {}", plugin.manifest.id,
                           plugin.enabled ? "enabled" : "disabled");
    }
    if (sub == "grant") return grant(context, words);
    if (sub == "revoke") {
        const std::string& id = required_arg(words, 1, "a plugin id");
        // Revoking is a grant of nothing. It withdraws all permissions at once; to keep some of
        // them, `grant` is used with the shorter list.
        const auto plugin = registry::validate_grant(*context.plugins, id, {});
        return fmt::format("{} has no permissions now", plugin.manifest.id);
    }
    if (sub == "run") return run(context, words);
    if (sub == "uninstall") {
        const std::string& id = required_arg(words, 1, "a plugin id");
        // The plug-in's stored data stays: the console removes the package
        // and its registry entry only.
        registry::uninstall(*context.plugins, id);
        return fmt::format("{} removed", shown(id));
    }
    // Reached only when no subcommand matched. The usage text is part of the error message, so the
    // valid commands appear along with the failure.
    throw core::CoreError::invalid_input(
        fmt::format("unknown command: {}\n\n{}", shown(sub), usage_text()));
}

}  // namespace sorvanel::desktop::cli
