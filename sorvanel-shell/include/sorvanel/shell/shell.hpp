#pragma once

// The desktop shell: one GTK window with a web view showing the embedded
// interface, and the transport between the page and the backend. Page calls
// arrive on the UI thread as `PageCall`s; their replies and every event may
// come from any thread and hop to the UI thread, in order. Nothing outside
// this library touches GTK or WebKit.

#include "sorvanel/core/json.hpp"
#include "sorvanel/shell/context.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::shell {

// The one-shot answer to a page call. Any thread; the first answer wins.
// A reply dropped unanswered rejects the call, so the page never waits forever.
class CallReply {
public:
    struct State;
    explicit CallReply(std::shared_ptr<State> state);
    CallReply(CallReply&&) noexcept = default;
    CallReply& operator=(CallReply&&) noexcept = default;
    ~CallReply();

    // `json` is compact JSON: the result, or the rejection (an error object or
    // a plain string).
    void resolve(const std::string& json);
    void reject(const std::string& json);

private:
    std::shared_ptr<State> m_state;
};

struct PageCall {
    std::string command;
    core::json::Json args;                           // an object; empty when the page sent bytes
    std::optional<std::vector<std::uint8_t>> bytes;  // a raw byte payload instead
    std::string window;
    std::unique_ptr<CallReply> reply;
};

using CommandHandler = std::function<void(PageCall call)>;

class UiQueue;

// What other threads keep of the shell: events and the request to show the
// window. Safe from any thread, also after the shell is gone (it then does
// nothing), so a worker that outlives the window can never reach freed state.
class ShellHandle {
public:
    void emit(std::string_view event, std::string payload_json) const;
    void present() const;
    // The system clipboard's text, read or replaced on the UI thread; `done`
    // runs there with the text (empty when the clipboard holds none). A task
    // the closing shell drops is destroyed without being called, so a caller
    // waiting on it learns of the end through the destroyed callback.
    void read_clipboard(std::function<void(std::string text)> done) const;
    void write_clipboard(std::string text, std::function<void()> done) const;

private:
    friend class Shell;
    struct Target;
    std::shared_ptr<UiQueue> m_queue;
    std::shared_ptr<Target> m_target;
};

struct ShellOptions {
    // Web view storage, so nothing lands elsewhere; both empty keeps it in
    // memory only.
    std::string data_dir;
    std::string cache_dir;
#ifdef NDEBUG
    bool developer_tools = false;
#else
    bool developer_tools = true;
#endif
};

// What a test can put in place of what a person would do.
struct TestHooks {
    std::function<core::json::Json(std::string_view op, const core::json::Json& options)> dialog;
    std::function<void(const std::string& url)> open_url;
    std::function<void(const std::string& uri)> navigation_refused;
    std::function<void(int width, int height)> window_mapped;
    // The start page has finished loading (UI thread).
    std::function<void()> page_loaded;
};

#ifdef SORVANEL_TESTING
// What a script run in the page answered: its result as compact JSON, or why
// it failed (a thrown error or a rejected promise).
struct PageScriptResult {
    std::optional<std::string> json;
    std::string error;
};
#endif

class Shell {
public:
    // UI thread. Initialises GTK; throws std::runtime_error without a display.
    static std::unique_ptr<Shell> create(AppContext context, ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // UI thread, before the window exists.
    void set_command_handler(CommandHandler handler);
    void set_test_hooks(TestHooks hooks);
    void on_exit(std::function<void()> callback);

    // UI thread. Builds the window "main" from the context's window entry.
    void create_main_window();
    void set_title(const std::string& title);
    // Any thread: show, un-minimise and focus the window.
    void present();

    // Any thread. Events reach the page in the order they were emitted.
    void emit(std::string_view event, std::string payload_json);
    // Any thread. The one way onto the UI thread; tasks run in the order they
    // were posted, and are dropped once the shell is gone.
    void post_to_ui(std::function<void()> task);
    // For threads that may outlive the shell.
    ShellHandle handle() const;

    // UI thread: runs until the window closes, `quit` is called or the process
    // gets SIGTERM, SIGINT or SIGHUP.
    void run();
    // Any thread.
    void quit();

    const AppContext& context() const;

#ifdef SORVANEL_TESTING
    // Test builds only; UI thread. Runs `body` in the page as the body of an
    // async function, so it may await what appears; `done` gets the value it
    // returned or the error it ended with.
    void run_page_script(const std::string& body, std::function<void(PageScriptResult)> done);
    // Test builds only; UI thread. Writes what the web view shows to a PNG
    // file; `done` gets nothing on success, else why it failed.
    void save_snapshot(const std::string& png_path,
                       std::function<void(std::optional<std::string> error)> done);
    // Test builds only; UI thread. Gives the window a new size, as a person
    // dragging its edge would.
    void resize_window(int width, int height);
    // Test builds only; UI thread. Presses each key of `chords` ("Tab",
    // "shift+Tab", "ctrl+n", "Return", "a") in the view as the keyboard
    // would, then calls `done` with nothing, or why a key was refused.
    void press_keys(const std::vector<std::string>& chords,
                    std::function<void(std::optional<std::string> error)> done);
#endif

    // A blocking message box with the caption; standard error only when
    // there is no display. Any thread before the shell runs.
    static void show_error_box(const std::string& caption, const std::string& text);

    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The version of the WebKitGTK library this process runs with ("2.50.6");
// needs no display. Any thread.
std::string web_engine_version();

}  // namespace sorvanel::shell
