#include "cli/context.hpp"

#include "app/product.hpp"
#include "cli/console_text.hpp"
#include "cli/usage_error.hpp"
#include "services/plugin_host_services.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

namespace sorvanel::desktop::cli {

namespace fs = std::filesystem;

namespace {

// The option's value: the next word, taken unchanged even when it looks like
// an option itself.
const std::string& value_of(std::span<const std::string> words, std::size_t& i,
                            std::string_view missing) {
    if (i + 1 >= words.size()) throw core::CoreError::invalid_input(std::string(missing));
    return words[++i];
}

}  // namespace

GlobalOptions read_options(std::span<const std::string> words) {
    GlobalOptions options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--profile") {
            const std::string& name = value_of(words, i, "--profile needs a name");
            options.profile = core::parse_performance_profile(name);
            if (!options.profile)
                throw core::CoreError::invalid_input(fmt::format(
                    "unknown profile: {} (expected eco, balanced or performance)", shown(name)));
        } else if (word == "--model") {
            options.model = value_of(words, i, "--model needs a model id");
        } else if (word == "--policy") {
            const std::string& name = value_of(words, i, "--policy needs a name");
            options.policy = core::parse_memory_policy(name);
            if (!options.policy)
                throw core::CoreError::invalid_input(
                    fmt::format("unknown memory policy: {} (expected safe, balanced or advanced)",
                                shown(name)));
        } else if (word == "--data-dir") {
            const std::string& path = value_of(words, i, "--data-dir needs a path");
            if (path.empty()) throw UsageError(std::string(kEmptyDataDir));
            options.data_dir = fs::path(path);
        } else {
            options.positional.push_back(word);
        }
    }
    return options;
}

CliContext::~CliContext() {
    load_progress.reset();
    if (!runtime) return;
    try {
        llama::runtime::unload(*runtime);
    } catch (const core::CoreError& e) {
        // Dropping the runtime still kills and reaps a server left running.
        core::log::warn("sorvanel_desktop::cli", "could not stop the model at the end of the run",
                        {{"error", e.display()}});
    }
}

llama::runtime::Runtime& CliContext::served_runtime() {
    if (find_server) find_server(*runtime);
    return *runtime;
}

namespace {

core::AppSettings read_settings(storage::Storage& storage, UnreadableSettings unreadable) {
    try {
        return storage::load_settings(storage);
    } catch (const core::CoreError& error) {
        if (unreadable == UnreadableSettings::Fail) throw;
        core::log::warn("sorvanel_desktop::cli", "stored settings unreadable; using defaults",
                        {{"error", error.display()}});
        return core::normalise_settings(core::AppSettings{});
    }
}

}  // namespace

std::unique_ptr<CliContext> build_context(const GlobalOptions& options, Console console,
                                          UnreadableSettings unreadable_settings) {
    auto context = std::make_unique<CliContext>();
    context->console = console;

    // 1. The data layout: the folder given, used as given, or the default
    // one with the large files in the local folder.
    DataLayout layout;
    if (options.data_dir) {
        layout = paths::data_layout(*options.data_dir);
    } else {
        layout = paths::data_layout(paths::data_dir());
        layout = paths::place_model_folders(std::move(layout), paths::local_data_dir());
    }
    // 2. Its folders.
    paths::create_data_dirs(layout);
    // 3. Servers an ended session left running on this folder.
    llama::ownership::stop_stale_backends(layout.root.string());
    // 4. The database.
    context->storage = storage::open(layout.database);
    // 5. A chosen models folder.
    const core::AppSettings settings = read_settings(*context->storage, unreadable_settings);
    layout = paths::apply_models_dir(
        std::move(layout),
        settings.models_dir ? std::optional<std::string_view>(*settings.models_dir) : std::nullopt);
    // A chosen models folder that cannot be made does not stop the console
    // (the runtime logs it, `model list` says so); the other folders must be.
    paths::create_data_dirs(paths::without_models(layout));
    // 6. The plug-in registry joins here with the plug-in subsystem.
    // 7. The model store and the runtime, without looking for the server yet.
    context->runtime = llama::runtime::create_unprobed_runtime(layout.models);
    context->model_store = context->runtime->model_store();
    // 8. The stored choices, read again as the window's start-up does.
    llama::runtime::apply_settings(*context->runtime,
                                   read_settings(*context->storage, unreadable_settings));
    // 9. This run's own profile and policy, never saved.
    if (options.profile) context->runtime->set_profile(*options.profile);
    if (options.policy) context->runtime->set_memory_policy(*options.policy);
    context->layout = std::move(layout);
    context->plugins =
        plugins::registry::open_registry(context->layout.plugins, plugins::kHostApiVersion);
    context->download_agent = std::make_shared<const models::download::HttpAgent>(
        models::download::http_agent(product::kName, product::kVersion));
    context->catalog = models::catalog::builtin_catalog();
    context->update_feed = update::build_feed();
    context->measure = [] { return platform::machine_snapshot(); };
    context->find_server = [](llama::runtime::Runtime& runtime) {
        llama::runtime::probe_backend(runtime);
    };
    // The host connects to the sound server only when a verb asks it.
    context->capture_host = voice::capture::pulse_capture_host();
    context->find_speech_backend = [] { return voice::binary::find_speech_backend(); };
    // 10. The plug-in host services, without a window: the clipboard is
    // refused in a console run.
    context->plugin_runner.services =
        host::new_host_services(nullptr, context->storage, context->runtime);
    return context;
}

void load_first_model(CliContext& context, const GlobalOptions& options) {
    if (!options.model) return;
    llama::runtime::load(context.served_runtime(), shown(*options.model),
                         llama::runtime::AcceptRisk::No);
}

}  // namespace sorvanel::desktop::cli
