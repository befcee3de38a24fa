#pragma once

// How plug-in results leave the program: the JSON records the window
// receives (an installed plug-in, a capability run) and the text form of a
// host call's outcome that the console prints. Both transports write them
// from here so the window and the console never disagree about a record.

#include "sorvanel/core/json.hpp"
#include "sorvanel/plugin_host/host_functions.hpp"
#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugins/registry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::desktop::plugin_records {

// The six host functions, in the order they are registered on every run.
inline const auto& kHostFunctions = plugin_host::kHostFunctions;

// Every optional value written as null, no key left out.
core::json::Json manifest_to_json(const plugins::PluginManifest& manifest);
core::json::Json installed_to_json(const plugins::InstalledPlugin& plugin);

// {"output", "used_mock_ai", "host_calls", "duration_ms"}; a host call has
// `permission` only when denied and `code` only when failed.
core::json::Json run_to_json(const plugin_host::CapabilityRun& run);

// "Allowed", "Throttled", `Denied { permission: "ClipboardRead" }`,
// `Failed { code: "storage" }`.
std::string outcome_text(const plugin_host::HostCallRecord& record);

// The limits a plug-in runs under, as the window's plug-in view shows them.
core::json::Json runtime_info_to_json(std::string_view host_api_version,
                                      const plugin_host::SessionLimits& limits);

// Whole milliseconds of a limit.
std::uint64_t whole_ms(std::chrono::nanoseconds duration);
// The memory limit in bytes: pages of 64 KiB.
std::uint64_t memory_limit_bytes(const plugin_host::SessionLimits& limits);

}  // namespace sorvanel::desktop::plugin_records
