#include "app/setup.hpp"

#include "app/paths.hpp"
#include "app/product.hpp"
#include "app/state.hpp"
#include "services/plugin_host_services.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/shell/shell.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/voice/clip.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

namespace sorvanel::desktop::lib {

namespace log = core::log;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "sorvanel_desktop";

// A fatal step: the text the user is shown.
struct SetupFailure {
    std::string text;
};

template <class F>
auto step(std::string_view context, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const core::CoreError& e) {
        throw SetupFailure{std::string(context) + e.display()};
    }
}

// The message box, or in test builds a file named by the environment so a
// test can read what the user would have seen.
void show_box(const std::string& text) {
#ifdef SORVANEL_TESTING
    if (const char* file = std::getenv("SORVANEL_TEST_MESSAGE_BOX"); file && *file) {
        std::ofstream(file, std::ios::app) << text;
        return;
    }
#endif
    shell::Shell::show_error_box(std::string(product::kName), text);
}

void start_listener(shell::Shell& window, instance::Guard& guard) {
    if (!guard.has_listener()) return;
    const int listener = guard.take_listener();
    try {
        platform::start_detached(
            "sorvanel-instance", [listener, token = guard.token(), shell = window.handle()] {
                instance::serve_show_requests(listener, token, [shell] { shell.present(); });
            });
    } catch (const std::system_error& e) {
        log::warn(instance::kLogTarget, "could not listen for a second copy",
                  {{"error", e.what()}});
    }
}

}  // namespace

std::string fatal_box_text(const std::string& error, const std::optional<fs::path>& portable_dir) {
    std::string text = "Sorvanel could not start.\n\n" + error;
    if (portable_dir) {
        text += "\n\nThis copy keeps its settings, chats and models in " + portable_dir->string() +
                ". If Linux does not allow writing there (for example inside \"/opt\" or on a "
                "read-only drive), move the whole Sorvanel folder to Documents or the Desktop and "
                "start sorvanel again.";
    }
    return text;
}

void report_fatal(const std::string& error, const std::optional<fs::path>& portable_dir) {
    log::error(kLogTarget, "Sorvanel could not start", {{"reason", error}});
    std::fprintf(stderr, "Sorvanel could not start: %s\n", error.c_str());
    show_box(fatal_box_text(error, portable_dir));
}

std::optional<std::string> setup(shell::Shell& window, const commands::AppHandle& app,
                                 std::optional<instance::Guard> guard,
                                 const std::optional<fs::path>& chosen_data_dir) {
    try {
        // 1. The window, first, so a later failure's message shows while it exists.
        try {
            window.create_main_window();
        } catch (const std::exception& e) {
            throw SetupFailure{std::string("cannot open the window: ") + e.what()};
        }

        // 2. The second-copy listener; the lock then lives as long as the process.
        if (guard) {
            start_listener(window, *guard);
            app.manage(std::make_shared<instance::Guard>(std::move(*guard)));
        }

        // 3. The title carries the version.
        const auto& identity = window.context().identity;
        window.set_title(identity.product_name + " " + identity.version);

        // 4. The data folders.
        // A folder chosen for this run holds everything, the models included.
        const fs::path data_dir = chosen_data_dir
                                      ? *chosen_data_dir
                                      : step("cannot resolve the application data directory: ",
                                             [] { return paths::data_dir(); });
        const fs::path local_dir = chosen_data_dir
                                       ? *chosen_data_dir
                                       : step("cannot resolve the application data directory: ",
                                              [] { return paths::local_data_dir(); });
        DataLayout layout = paths::place_model_folders(paths::data_layout(data_dir), local_dir);
        log::info(kLogTarget, "starting Sorvanel", {{"data_dir", data_dir.string()}});
        step("cannot create the data directories: ", [&] { paths::create_data_dirs(layout); });

        // 5. Inference servers an earlier run left behind.
        llama::ownership::stop_stale_backends(data_dir.string());

        // 6. The database.
        auto storage =
            step("cannot open the database: ", [&] { return storage::open(layout.database); });

        // 7. The settings.
        const core::AppSettings settings =
            step("cannot read the settings: ", [&] { return storage::load_settings(*storage); });

        // 8. A chosen models folder.
        const fs::path models_before = layout.models;
        layout = paths::apply_models_dir(
            layout, settings.models_dir ? std::optional<std::string_view>(*settings.models_dir)
                                        : std::nullopt);
        // A chosen folder that cannot be made (a drive that is gone) does not
        // lock the user out: the runtime logs it, the Models view says so and
        // Settings can choose another one.
        step("cannot create the data directories: ",
             [&] { paths::create_data_dirs(paths::without_models(layout)); });
        if (layout.models != models_before)
            log::info(kLogTarget, "using a chosen models folder",
                      {{"models_dir", layout.models.string()}});

        // 9. The inference runtime for the models folder.
        // The server is probed beside the start, not in it: the page loads
        // meanwhile, and what needs the server waits for the probe.
        auto runtime = step("cannot prepare the AI runtime: ",
                            [&] { return llama::runtime::create_unprobed_runtime(layout.models); });
        llama::runtime::start_backend_probe(runtime);

        // 10. The plug-in host services, with the window's clipboard.
        auto plugin_services =
            host::new_host_services(host::shell_clipboard(window.handle()), storage, runtime);

        // 11. The application state.
        std::shared_ptr<state::AppState> app_state;
        try {
            app_state = std::make_shared<state::AppState>(
                state::new_app_state(std::move(layout), std::move(storage), std::move(runtime)));
        } catch (const core::CoreError& e) {
            throw SetupFailure{state::state_init_error(e)};
        }
        app_state->plugin_runner.services = plugin_services;
        app_state->plugin_services = std::move(plugin_services);

        // 12. The hardware monitor, which also unloads a model left idle, and
        // the one pass that loads a model left dormant for the start.
        state::start_runtime_monitor(app_state->runtime);
        state::start_recovery(app_state->runtime);

        // Partial downloads left by an earlier run, cleared before the bridge
        // can start a new one.
        clear_abandoned_downloads(app_state->layout.models);

        // A voice clip a crash left behind; this step reports its own outcome
        // and never fails the start.
        voice::remove_leftover_clip(app_state->layout.root);

        // 13. The state, handed to the bridge.
        app.manage(std::move(app_state));
        return std::nullopt;
    } catch (const SetupFailure& failure) {
        // The portable hint only helps when the portable folder was the one used.
        report_fatal(failure.text, chosen_data_dir ? std::nullopt : paths::portable_data_dir());
        return failure.text;
    }
}

std::size_t clear_abandoned_downloads(const fs::path& models_folder) {
    const std::size_t removed = models::download::sweep_abandoned_partials(models_folder);
    if (removed > 0)
        log::info(kLogTarget, "cleared abandoned partial downloads", {{"removed", removed}});
    return removed;
}

void on_exit(const commands::AppHandle& app) {
    const auto app_state = app.try_state<state::AppState>();
    if (!app_state) return;  // setup never finished
    // A running question, the microphone, a transcription and a speech-model
    // download stop first; then the model goes.
    app_state->agent->stop->exchange(true);
    voice_input::cancel_voice_on_exit(*app_state->voice);
    // A probe of the server still under way ends first (its runs are bounded),
    // so none of them outlives the program.
    (void)app_state->runtime->backend();
    try {
        if (const auto pid = llama::runtime::unload(*app_state->runtime))
            log::info(kLogTarget, "released the model on exit", {{"pid", *pid}});
        else
            log::debug(kLogTarget, "exiting with no model loaded");
    } catch (const core::CoreError& e) {
        log::warn(kLogTarget, "could not release the model on exit", {{"error", e.display()}});
    }
}

}  // namespace sorvanel::desktop::lib
