#include "app/window.hpp"

#include "app/entry.hpp"
#include "app/instance.hpp"
#include "app/paths.hpp"
#include "app/product.hpp"
#include "app/setup.hpp"
#include "commands/all_commands.hpp"
#include "commands/bridge.hpp"
#include "services/diagnostics_report.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

namespace sorvanel::desktop::lib {

namespace log = core::log;

namespace {

constexpr const char* kLogTarget = "sorvanel_desktop";

// Carries a page call's reply into the bridge's responder interface.
class ShellResponder final : public commands::Responder {
public:
    explicit ShellResponder(std::unique_ptr<shell::CallReply> reply) : m_reply(std::move(reply)) {}
    void resolve(std::string json) override { m_reply->resolve(json); }
    void reject(std::string json) override { m_reply->reject(json); }

private:
    std::unique_ptr<shell::CallReply> m_reply;
};

// Events go to the window in the order the emitter hands them over; a thread
// that emits after the window is gone reaches nothing.
class ShellEventSink final : public commands::EventSink {
public:
    explicit ShellEventSink(shell::ShellHandle shell) : m_shell(std::move(shell)) {}
    void deliver(std::string_view event, std::string_view payload_json) noexcept override {
        try {
            m_shell.emit(event, std::string(payload_json));
        } catch (const std::exception& e) {
            log::error(kLogTarget, "could not deliver an event", {{"error", e.what()}});
        }
    }

private:
    shell::ShellHandle m_shell;
};

// Where the web view keeps its own data: the folder `--data-dir` chose, the
// portable folder in portable mode, else the local data folder, so nothing
// lands anywhere else. When no data folder can be resolved (setup is about to
// report it), it keeps its data in memory and writes nothing at all.
shell::ShellOptions web_view_folders(const std::optional<std::filesystem::path>& chosen) {
    std::filesystem::path base;
    if (chosen) {
        base = *chosen;
    } else if (auto portable = paths::portable_data_dir()) {
        base = *portable;
    } else {
        try {
            base = paths::local_data_dir();
        } catch (const core::CoreError&) {
            return shell::ShellOptions{};
        }
    }
    return shell::ShellOptions{(base / "webview").string(), (base / "webview-cache").string()};
}

#ifdef SORVANEL_TESTING
// The window benchmark times a start up to the first painted content. The
// page's own paint timing says when that was, as wall-clock milliseconds, so
// the figure does not depend on when the page finished loading; the bare
// window the benchmark compares with reports the same entry.
constexpr const char* kFirstPaintScript = R"js(
const entry = await new Promise((resolve) => {
  const seen = performance.getEntriesByName('first-contentful-paint');
  if (seen.length > 0) return resolve(seen[0]);
  new PerformanceObserver((list, observer) => {
    const found = list.getEntriesByName('first-contentful-paint');
    if (found.length > 0) {
      observer.disconnect();
      resolve(found[0]);
    }
  }).observe({type: 'paint', buffered: true});
});
return performance.timeOrigin + entry.startTime;
)js";

void announce_first_paint(shell::Shell& window) {
    shell::TestHooks hooks;
    hooks.page_loaded = [w = &window, asked = false]() mutable {
        if (std::exchange(asked, true)) return;
        w->run_page_script(kFirstPaintScript, [](const shell::PageScriptResult& result) {
            if (result.json)
                std::printf("first-paint %s\n", result.json->c_str());
            else
                std::printf("first-paint-failed %s\n", result.error.c_str());
            std::fflush(stdout);
        });
    };
    window.set_test_hooks(std::move(hooks));
}
#endif

// `prepare`, when given, sees the shell before its window exists.
int run_window(std::optional<instance::Guard> guard, const WindowDriver& prepare,
               const std::optional<std::filesystem::path>& chosen_data_dir) {
    shell::AppContext context;
    try {
        context = shell::create_context_on_thread(&product::app_context);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    std::unique_ptr<shell::Shell> window;
    try {
        window = shell::Shell::create(std::move(context), web_view_folders(chosen_data_dir));
    } catch (const std::exception& e) {
        log::error(kLogTarget, "error while building Sorvanel", {{"error", e.what()}});
        std::fprintf(stderr, "error while building Sorvanel: %s\n", e.what());
        return 1;
    }
    // The diagnostics report names the web engine this process loaded.
    support::use_loaded_web_engine(shell::web_engine_version());

#ifdef SORVANEL_TESTING
    if (std::getenv("SORVANEL_BENCH_FIRST_PAINT") != nullptr) announce_first_paint(*window);
#endif
    if (prepare) prepare(*window);

    commands::AppHandle app(std::make_shared<ShellEventSink>(window->handle()));
    auto bridge = std::make_shared<commands::Bridge>(app, commands::build_command_registry());
#ifdef SORVANEL_TESTING
    // The window benchmark times a start up to the page's first command.
    const bool announce_first_command = std::getenv("SORVANEL_BENCH_FIRST_COMMAND") != nullptr;
#else
    const bool announce_first_command = false;
#endif
    window->set_command_handler([bridge, announce_first_command](shell::PageCall call) {
        static bool announced = false;  // the handler runs on the UI thread only
        if (announce_first_command && !std::exchange(announced, true)) {
            std::fputs("first-command\n", stdout);
            std::fflush(stdout);
        }
        commands::Request request;
        request.command = std::move(call.command);
        if (call.bytes)
            request.payload = commands::RawBytes{std::move(*call.bytes)};
        else
            request.payload = std::move(call.args);
        request.window = std::move(call.window);
        request.reply = commands::Reply(std::make_unique<ShellResponder>(std::move(call.reply)));
        bridge->handle(std::move(request));
    });

    // The setup step runs from within the event loop, as its first task.
    int status = 0;
    auto held_guard = std::make_shared<std::optional<instance::Guard>>(std::move(guard));
    shell::Shell* w = window.get();
    window->post_to_ui([w, app, held_guard, &status, chosen_data_dir] {
        if (setup(*w, app, std::move(*held_guard), chosen_data_dir)) {
            status = 1;
            w->quit();
        }
    });
    window->on_exit([app] { on_exit(app); });
    window->run();
    // The exit handler has released the model. Detached threads (the monitor,
    // the workers, a server's output readers) may still run, so the process
    // ends here without static destructors tearing down what they use.
    std::fflush(nullptr);
    ::_exit(status);
}

int run_with(int argc, char** argv, const WindowDriver& prepare) {
    return run(argc, argv,
               [&prepare](std::optional<instance::Guard> guard,
                          const std::optional<std::filesystem::path>& chosen_data_dir) {
                   return run_window(std::move(guard), prepare, chosen_data_dir);
               });
}

}  // namespace

int run_window_program(int argc, char** argv) { return run_with(argc, argv, nullptr); }

#ifdef SORVANEL_TESTING
int run_with_window_driver(int argc, char** argv, const WindowDriver& prepare) {
    return run_with(argc, argv, prepare);
}
#endif

}  // namespace sorvanel::desktop::lib
