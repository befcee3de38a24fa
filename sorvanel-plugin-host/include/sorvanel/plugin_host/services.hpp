#pragma once

// Everything a plug-in's host functions do on the application's side goes
// through this interface; the application implements it once per process.

#include "sorvanel/core/chat.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::plugin_host {

enum class PluginLogLevel { Debug, Info, Warn, Error };

// "debug", "info", "warn", "error"
std::string_view log_level_word(PluginLogLevel level);

using Deadline = std::chrono::steady_clock::time_point;

// Every operation takes the calling plug-in's id first. Failures are thrown
// as core::CoreError.
class PluginHostServices {
public:
    virtual ~PluginHostServices() = default;

    virtual core::chat::InferAnswer infer(const std::string& plugin_id,
                                          const core::chat::InferRequest& request) = 0;
    virtual core::chat::InferAnswer infer_before_deadline(const std::string& plugin_id,
                                                          const core::chat::InferRequest& request,
                                                          Deadline deadline) = 0;
    // Bytes of the plug-in's keys and values; nullopt when unknown.
    virtual std::optional<std::uint64_t> storage_usage(const std::string& plugin_id) = 0;
    virtual std::optional<std::string> storage_get(const std::string& plugin_id,
                                                   const std::string& key) = 0;
    virtual void storage_set(const std::string& plugin_id, const std::string& key,
                             const std::string& value) = 0;
    virtual std::string clipboard_read(const std::string& plugin_id) = 0;
    virtual void clipboard_write(const std::string& plugin_id, const std::string& text) = 0;
    // The clipboard within a plug-in session's deadline: the host functions
    // call these, so that an implementation that waits for another thread
    // (the window's) stops waiting when the session's time is up. By default
    // the plain operations, for implementations that never wait.
    virtual std::string clipboard_read_before_deadline(const std::string& plugin_id,
                                                       Deadline deadline);
    virtual void clipboard_write_before_deadline(const std::string& plugin_id,
                                                 const std::string& text, Deadline deadline);
    // Cannot fail.
    virtual void log(const std::string& plugin_id, PluginLogLevel level,
                     const std::string& message) noexcept = 0;
};

}  // namespace sorvanel::plugin_host
