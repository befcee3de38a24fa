#pragma once

// The six functions a plug-in imports from "extism:host/user": log, infer,
// storage get and set, clipboard read and write. The worker that runs the
// module relays each call's request block here; the call passes the
// session's gate, makes its own checks, does its work through the host
// services and records the outcome, and its answer goes back to the worker
// to become a new block. A failure aborts the plug-in's call with the text
// "<code>: <display text>", and the run words its error from the session's
// records.

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/plugin_host/services.hpp"
#include "sorvanel/plugin_host/session_state.hpp"
#include "sorvanel/plugins/manifest.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::plugin_host {

struct HostFunctionRow {
    std::string_view name;
    std::optional<plugins::Permission> permission;  // none: only the deadline and budget apply
};

// The table in registration order, which is also the order every listing shows.
inline const std::array<HostFunctionRow, 6> kHostFunctions = {{
    {"sorvanel_log", std::nullopt},
    {"sorvanel_infer", plugins::Permission::AiInference},
    {"sorvanel_storage_get", plugins::Permission::StorageLocal},
    {"sorvanel_storage_set", plugins::Permission::StorageLocal},
    {"sorvanel_clipboard_read", plugins::Permission::ClipboardRead},
    {"sorvanel_clipboard_write", plugins::Permission::ClipboardWrite},
}};

inline constexpr std::size_t kMaxLogMessageChars = 2000;
inline constexpr std::size_t kMaxStorageKeyChars = 128;
inline constexpr std::size_t kMaxStoredValueBytes = 65'536;

// One host call of a module that runs in a worker process: `function`
// indexes kHostFunctions (any other number is refused), `request` is the
// bytes of the module's request block. The answer is empty when the
// function hands back no block; the error is the text that aborts the
// module's call.
struct HostCallReply {
    std::string answer;
    std::optional<std::string> error;
};
HostCallReply answer_host_call(SharedSession& session, std::size_t function,
                               std::string_view request) noexcept;

// "<code>: <display text>": what a failed host call hands the engine.
std::string host_error_text(const core::CoreError& error);

// Request records. Each is a JSON object (unknown keys ignored, a repeated
// key refused) or an array of its fields in order, trailing optional fields
// left out; null reads as absent. Throws core::json::JsonError.
struct LogEntry {
    std::optional<std::string> level;
    std::string message;
};
struct StoragePair {
    std::string key;
    std::string value;
};
LogEntry parse_log_entry(std::string_view text);
core::chat::InferRequest parse_infer_request(std::string_view text);
StoragePair parse_storage_pair(std::string_view text);

// "debug", "warn" and "error" exactly; everything else is info.
PluginLogLevel log_level_from_word(const std::optional<std::string>& word);

// Throws InvalidInput: empty, longer than 128 characters, or holding a
// control character (below U+0020, or U+007F to U+009F). Blanks are allowed.
void check_storage_key(std::string_view key);

// {"text":…,"stop_reason":…,"mock":…}
std::string infer_answer_json(const core::chat::InferAnswer& answer);

}  // namespace sorvanel::plugin_host
