#pragma once

// What the installed server says it supports: the option names its "--help"
// prints, and the largest accelerator memory its "--list-devices" reports.
// The server start puts an option on the command line only when the probed
// record accepts it; without a probed record it uses the permissive one,
// which accepts every option.

#include "sorvanel/llama/binary.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sorvanel::llama::capabilities {

inline constexpr std::string_view kLogTarget = "sorvanel_llama::capabilities";
// The one name of the permissive record; an option name can never hold "_".
inline constexpr std::string_view kAllOptions = "__all__";

struct BackendCapabilities {
    std::optional<std::uint64_t> accelerator_memory;  // bytes
    std::string backend;                              // the version label; "unprobed"
    std::set<std::string> options;                    // byte order, no duplicates
    bool operator==(const BackendCapabilities&) const = default;
};

// Runs "--help", then "--list-devices" (each as run_probe does). Throws
// CoreError: Runtime when "--help" cannot be started or does not end in time,
// Unsupported when it prints no option name. Nothing about "--list-devices"
// is an error: its figure is simply absent.
BackendCapabilities probe_capabilities(const binary::BackendInfo& backend,
                                       std::chrono::milliseconds time_limit = kProbeTimeLimit);

// No accelerator memory, backend "unprobed", options {"__all__"}.
BackendCapabilities permissive_options();

// The number of accepted names; 0 for the permissive record.
std::size_t option_count(const BackendCapabilities& capabilities);

// Whether the record accepts `name` ("--flash-attn"): the record holds it, or
// the record is exactly the permissive one.
bool accepts(const BackendCapabilities& capabilities, std::string_view name);

// The option names of a help text: pieces between White_Space, "," and "|"
// that begin with "--", cut before the first character other than "-",
// ASCII letters and digits; at least 4 bytes, not ending with "-".
std::set<std::string> parse_help_options(std::string_view help_text);

// The figure of one "--list-devices" line in bytes: the first word after the
// first "(" read as a plain unsigned number of MiB; nothing for 0, for a word
// that is not a number, or for a figure beyond 64 bits.
std::optional<std::uint64_t> parse_device_memory(std::string_view line);

}  // namespace sorvanel::llama::capabilities
