#pragma once

// The application's side of plug-in runs: the one `PluginHostServices` of
// the process. It asks the loaded model, keeps each plug-in's key-value data
// in the database, reaches the window's clipboard, and keeps the last 200
// lines plug-ins logged for the window's plug-in log view. The window builds
// it with its clipboard; the console builds it without one.

#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/plugin_host/services.hpp"
#include "sorvanel/storage/storage.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::shell {
class ShellHandle;
}

namespace sorvanel::desktop::host {

inline constexpr const char* kLogTarget = "sorvanel_desktop::host";
inline constexpr std::size_t kMaxPluginLogLines = 200;

// The window's clipboard as a worker thread reaches it: the read or write is
// handed to the window's thread and waited for, until the deadline when
// there is one. Failures throw std::runtime_error with a readable reason.
class WindowClipboard {
public:
    virtual ~WindowClipboard() = default;
    virtual std::string read_text(std::optional<plugin_host::Deadline> deadline) = 0;
    virtual void write_text(const std::string& text,
                            std::optional<plugin_host::Deadline> deadline) = 0;
};

// Through the shell's clipboard. Never call it on the window's own thread: it
// waits for that thread. Part of the window layer (shell_clipboard.cpp), which
// only the window program links.
std::shared_ptr<WindowClipboard> shell_clipboard(const shell::ShellHandle& window);

class DesktopHostServices final : public plugin_host::PluginHostServices {
public:
    // `window` is null in console mode.
    DesktopHostServices(std::shared_ptr<WindowClipboard> window,
                        std::shared_ptr<storage::Storage> storage,
                        std::shared_ptr<llama::runtime::Runtime> runtime);
    DesktopHostServices(const DesktopHostServices&) = delete;
    DesktopHostServices& operator=(const DesktopHostServices&) = delete;

    // Any thread, all of them.
    core::chat::InferAnswer infer(const std::string& plugin_id,
                                  const core::chat::InferRequest& request) override;
    core::chat::InferAnswer infer_before_deadline(const std::string& plugin_id,
                                                  const core::chat::InferRequest& request,
                                                  plugin_host::Deadline deadline) override;
    std::optional<std::uint64_t> storage_usage(const std::string& plugin_id) override;
    std::optional<std::string> storage_get(const std::string& plugin_id,
                                           const std::string& key) override;
    void storage_set(const std::string& plugin_id, const std::string& key,
                     const std::string& value) override;
    std::string clipboard_read(const std::string& plugin_id) override;
    void clipboard_write(const std::string& plugin_id, const std::string& text) override;
    std::string clipboard_read_before_deadline(const std::string& plugin_id,
                                               plugin_host::Deadline deadline) override;
    void clipboard_write_before_deadline(const std::string& plugin_id, const std::string& text,
                                         plugin_host::Deadline deadline) override;
    void log(const std::string& plugin_id, plugin_host::PluginLogLevel level,
             const std::string& message) noexcept override;

    // A copy of the kept lines, oldest first: "[level] id: message".
    std::vector<std::string> log_lines() const;

private:
    std::string read_clipboard(const std::string& plugin_id,
                               std::optional<plugin_host::Deadline> deadline);
    void write_clipboard(const std::string& plugin_id, const std::string& text,
                         std::optional<plugin_host::Deadline> deadline);

    const std::shared_ptr<WindowClipboard> m_window;
    const std::shared_ptr<storage::Storage> m_storage;
    const std::shared_ptr<llama::runtime::Runtime> m_runtime;
    mutable std::mutex m_log_mutex;
    std::deque<std::string> m_log_lines;  // guarded by m_log_mutex
};

std::shared_ptr<DesktopHostServices> new_host_services(
    std::shared_ptr<WindowClipboard> window, std::shared_ptr<storage::Storage> storage,
    std::shared_ptr<llama::runtime::Runtime> runtime);

}  // namespace sorvanel::desktop::host
