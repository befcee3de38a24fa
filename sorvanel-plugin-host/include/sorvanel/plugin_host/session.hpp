#pragma once

// One run of one declared capability of an installed WebAssembly plug-in:
// the checks before the module runs, a fresh instance with the six host
// functions, and the reply turned into a result or an error.

#include "sorvanel/core/json.hpp"
#include "sorvanel/plugin_host/services.hpp"
#include "sorvanel/plugins/registry.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugin_host {

// The limits of every run; one constant record.
struct SessionLimits {
    std::chrono::nanoseconds timeout = std::chrono::seconds(15);
    std::chrono::nanoseconds wall_clock = std::chrono::seconds(120);
    std::uint64_t max_input_bytes = 1'048'576;
    std::uint64_t max_output_bytes = 1'048'576;
    std::uint64_t max_host_calls = 64;
    std::uint64_t max_inference_calls = 8;
    std::uint64_t storage_quota_bytes = 4'194'304;
    std::uint32_t memory_pages = 256;
    std::uint32_t max_inference_tokens = 2048;
};
inline constexpr SessionLimits kSessionLimits{};

// What a caller holds to run capabilities: the window's state has one, the
// console builds one.
struct PluginRunner {
    SessionLimits limits = kSessionLimits;
    std::shared_ptr<PluginHostServices> services;
    // The worker program each run starts; absent: `find_plugin_worker()`.
    std::optional<std::filesystem::path> worker;
};

// The plug-in worker's file name; the build places it beside the program.
inline constexpr const char* kPluginWorkerName = "sorvanel-plugin-worker";

// The worker program, found by the companion lookup: SORVANEL_PLUGIN_WORKER
// when it names one by an absolute path (one that names no executable file
// throws CoreError NotFound; a relative one is ignored with a warning), else
// beside this program's executable, else in ../lib/Sorvanel from there (an
// installed tree). Nullopt when there is none.
std::optional<std::filesystem::path> find_plugin_worker();

struct CapabilityCall {
    std::string capability_id;
    std::string input;                  // handed to the plug-in as it is
    std::optional<std::string> locale;  // "en" when absent
    core::json::Json options;           // null when the caller has none
};

enum class HostCallOutcome { Allowed, Denied, Failed, Throttled };

struct HostCallRecord {
    std::string function;
    HostCallOutcome outcome = HostCallOutcome::Allowed;
    std::optional<plugins::Permission> permission;  // Denied
    std::string code;                               // Failed: the error's code
    bool operator==(const HostCallRecord&) const = default;
};

struct CapabilityRun {
    std::string output;
    std::vector<HostCallRecord> host_calls;
    std::uint64_t duration_ms = 0;
    bool used_mock_ai = false;
};

// Blocks the calling thread for the whole run; any thread. The module runs in
// a worker process of its own. Throws core::CoreError.
CapabilityRun run_capability(const PluginRunner& runner, const plugins::InstalledPlugin& plugin,
                             const CapabilityCall& call);

// The input document the capability's export reads: compact JSON with the
// keys capability, input, options, locale ("en" when the call has none) and
// host_api, in this order. Throws InvalidInput when the text cannot be
// written (an input that is not UTF-8).
std::string call_input_json(const CapabilityCall& call);

// What an export answers: one JSON object with an optional `output` and an
// optional `error` {message, code}; null reads as absent, other keys are
// ignored.
struct ReplyError {
    std::optional<std::string> message;
    std::optional<std::string> code;
};
struct Reply {
    std::optional<std::string> output;
    std::optional<ReplyError> error;
};
// Throws core::json::JsonError for anything else: not JSON, a named key of
// another type or given twice, text after the object.
Reply read_reply(std::string_view text);

}  // namespace sorvanel::plugin_host
