#include "services/plugin_host_services.hpp"

#include "sorvanel/shell/shell.hpp"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

// The plug-ins' clipboard in the window program, through the shell. It is
// part of the window layer: the console program links no GTK and refuses
// the clipboard instead.

namespace sorvanel::desktop::host {

using plugin_host::Deadline;

namespace {

// Waits for what the window's thread answers. A task the closing window
// dropped breaks its promise, which ends the wait at once.
template <class T>
T await_window(std::future<T>& answer, std::optional<Deadline> deadline) {
    if (deadline) {
        if (answer.wait_until(*deadline) != std::future_status::ready)
            throw std::runtime_error("the window did not answer before the plugin's time limit");
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        throw std::runtime_error("the window closed before it answered");
    }
}

class ShellClipboard final : public WindowClipboard {
public:
    explicit ShellClipboard(const shell::ShellHandle& window) : m_window(window) {}

    std::string read_text(std::optional<Deadline> deadline) override {
        auto promise = std::make_shared<std::promise<std::string>>();
        std::future<std::string> answer = promise->get_future();
        // The callback holds the only share of the promise, so a callback
        // dropped unanswered breaks it.
        m_window.read_clipboard([promise = std::move(promise)](std::string text) {
            promise->set_value(std::move(text));
        });
        return await_window(answer, deadline);
    }

    void write_text(const std::string& text, std::optional<Deadline> deadline) override {
        auto promise = std::make_shared<std::promise<void>>();
        std::future<void> answer = promise->get_future();
        m_window.write_clipboard(text, [promise = std::move(promise)] { promise->set_value(); });
        await_window(answer, deadline);
    }

private:
    shell::ShellHandle m_window;
};

}  // namespace

std::shared_ptr<WindowClipboard> shell_clipboard(const shell::ShellHandle& window) {
    return std::make_shared<ShellClipboard>(window);
}

}  // namespace sorvanel::desktop::host
