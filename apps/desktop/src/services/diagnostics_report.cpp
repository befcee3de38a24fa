/*
 * Builds the plain-text diagnostics report that a user can pass on. diagnostics_report reads the
 * machine, the runtime, the models, the plugins and the settings in turn and appends one padded
 * line for each fact. A models, plugins or settings part that fails with a CoreError becomes an
 * "unreadable" line with the error code, so the rest of the report still appears. Private details
 * are kept out twice: the parts leave out paths and messages or shorten them, and the finished
 * text goes through hide_home. The web engine version is the one piece of state kept here, and it
 * has to be set before system_facts is called.
 */
#include "services/diagnostics_report.hpp"

#include "app/product.hpp"
#include "services/machine_names.hpp"
#include "services/privacy_filter.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/plugins/registry.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sorvanel::desktop::support {
namespace {

namespace rt = llama::runtime;

// The label, padded to the value column.
std::string line(std::string_view label, std::string_view value) {
    // Values start at column 18. The longest labels in use, such as "container memory", have 16
    // characters and so keep one space; a label of 17 or more would run into its value.
    return fmt::format("{:<17}{}\n", label, value);
}

// The console's own spelling of figures and states, so the report and the
// console verbs read the same.
using machine_names::mb_or_unknown;
using machine_names::power_name;
using machine_names::state_name;

using core::text::debug_quoted;

// Unknown leaves the switch and shares the final return with any value outside the enumeration.
// Having no default label lets the compiler warn when a new mode is missing here.
std::string_view thinking_name(core::ThinkingMode mode) {
    switch (mode) {
        case core::ThinkingMode::No:
            return "No";
        case core::ThinkingMode::Optional:
            return "Optional";
        case core::ThinkingMode::Always:
            return "Always";
        case core::ThinkingMode::Unknown:
            break;
    }
    return "Unknown";
}

// The word of a setting with its first letter in upper case ("eco" → "Eco").
std::string variant_name(std::string_view word) {
    std::string out(word);
    // Shifts the letter within ASCII: 'e' is 101, and 101 - 97 + 65 is 69, which is 'E'. This
    // holds only for words that begin with a lower-case letter from a to z; an empty word is
    // returned as it is.
    if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Picks one accelerator by the order of the list below, not by the order in which the machine
// reports them. A machine with both Vulkan and Cuda is shown as Cuda, and one with none of the
// four as Cpu.
core::AcceleratorKind preferred_accelerator(const core::HardwareProfile& machine) {
    using K = core::AcceleratorKind;
    for (const K kind : {K::Metal, K::Cuda, K::Vulkan, K::DirectMl})
        if (std::find(machine.accelerators.begin(), machine.accelerators.end(), kind) !=
            machine.accelerators.end())
            return kind;
    return K::Cpu;
}

// Written on one line in the form of a structure. The doubled braces in the format are how fmt
// prints a single brace.
std::string loaded_model_form(const rt::LoadedModel& m) {
    return fmt::format(
        "LoadedModel {{ model_id: {}, backend: {}, accelerator: {}, context_length: {}, "
        "gpu_layers: {}, threads: {}, port: {}, pid: {}, loaded_at: {}, load_ms: {}, "
        "thinking: {} }}",
        debug_quoted(m.model_id), debug_quoted(m.backend), state_name(m.accelerator),
        m.context_length, m.gpu_layers, m.threads, m.port, m.pid, m.loaded_at, m.load_ms,
        thinking_name(m.thinking));
}

// A failed runtime is written by its code alone: the message of a failed
// load quotes the server's output, which names model paths.
std::string status_form(const rt::RuntimeStatus& status) {
    // There is no catch-all case, so a new runtime status does not compile until someone decides
    // here what the report may say about it.
    return std::visit(
        core::Overloaded{
            [](const rt::status::NotConfigured& s) {
                return fmt::format("NotConfigured {{ reason: {} }}", debug_quoted(s.reason));
            },
            [](const rt::status::Idle&) { return std::string("Idle"); },
            [](const rt::status::Dormant& s) {
                return fmt::format("Dormant {{ model_id: {} }}", debug_quoted(s.model_id));
            },
            [](const rt::status::Loading& s) {
                return fmt::format("Loading {{ model_id: {} }}", debug_quoted(s.model_id));
            },
            [](const rt::status::Ready& s) {
                return fmt::format("Ready({})", loaded_model_form(s.model));
            },
            [](const rt::status::Failed& s) {
                return fmt::format("Failed {{ code: {} }}", debug_quoted(s.code));
            },
        },
        status);
}

// No value means that no limit is set. The flag picks the unit: with false, a value of 4 reads "4
// processors", and with true the value is written as a memory size.
std::string limit_text(std::optional<std::uint64_t> value, bool bytes) {
    if (!value) return "unlimited";
    return bytes ? mb_or_unknown(value) : fmt::format("{} processors", *value);
}

// One line with the count, then an indented line for each model. Models appear by id, size and
// verified state, without their file paths.
std::string models_part(const std::filesystem::path& folder) {
    std::vector<models::store::InstalledModel> installed;
    try {
        // Only the listing is inside the try block, so the count and the rows are written from a
        // complete list or not at all.
        installed = models::store::list_installed(folder);
    } catch (const core::CoreError& error) {
        return line("models", fmt::format("unreadable: {}", core::error_code(error)));
    }
    std::string out = line("models", std::to_string(installed.size()));
    for (const auto& model : installed) {
        out += fmt::format("  {}  {}  verified={}\n", model.descriptor.id,
                           mb_or_unknown(model.descriptor.file_size_bytes), model.verified);
    }
    return out;
}

// A null registry is allowed and reads as "0", the same as a registry without packages.
std::string plugins_part(const plugins::PluginRegistry* registry) {
    if (registry == nullptr) return line("plugins", "0");
    std::vector<plugins::InstalledPlugin> installed;
    try {
        installed = plugins::registry::scan_packages(*registry);
    } catch (const core::CoreError& error) {
        return line("plugins", fmt::format("unreadable: {}", core::error_code(error)));
    }
    std::string out = line("plugins", std::to_string(installed.size()));
    for (const auto& plugin : installed) {
        // Enabled and compatible are shown separately, since a plugin can be switched on and still
        // not fit this host.
        out += fmt::format("  {} {}  enabled={} compatible={}\n", plugin.manifest.id,
                           plugin.manifest.version, plugin.enabled, plugin.compatible);
    }
    return out;
}

// Reads the stored record afresh, so the report shows the settings as saved. The defaults in the
// local variable are not reported when loading fails.
std::string settings_part(storage::Storage& storage) {
    core::AppSettings settings;
    try {
        settings = storage::load_settings(storage);
    } catch (const core::CoreError& error) {
        return line("settings", fmt::format("unreadable: {}", core::error_code(error)));
    }
    return line("language", variant_name(core::word(settings.language))) +
           line("profile", variant_name(core::word(settings.performance_profile))) +
           line("memory policy", variant_name(core::word(settings.memory_policy))) +
           // Only whether a folder was chosen: its path would name the user.
           line("models folder", settings.models_dir ? "chosen by the user" : "default");
}

}  // namespace

namespace {

// The mutex and the value it guards are kept together, because the version may be set on one
// thread while a report is prepared on another.
struct LoadedWebEngine {
    std::mutex mutex;
    std::optional<std::string> version;  // guarded by mutex
};

// The object is made on first use, which C++ guarantees to happen once even when several threads
// arrive together. This also makes it independent of the order in which other globals are set up.
LoadedWebEngine& loaded_web_engine() {
    static LoadedWebEngine engine;
    return engine;
}

// Answers a copy made under the lock, so the caller holds no reference to a value that may change.
// Until a loaded version is set, the version the program was built with stands in.
std::string web_engine_version() {
    auto& engine = loaded_web_engine();
    std::lock_guard lock(engine.mutex);
    return engine.version.value_or(SORVANEL_WEB_ENGINE_BUILT_VERSION);
}

}  // namespace

// A later call replaces the earlier version. It affects only facts gathered afterwards, since
// system_facts copies the version.
void use_loaded_web_engine(std::string version) {
    auto& engine = loaded_web_engine();
    std::lock_guard lock(engine.mutex);
    engine.version = std::move(version);
}

// Gathers the facts about the session and the system into one value that diagnostics_report later
// takes through its sources, so the report itself does not measure them.
SystemFacts system_facts() {
    return {platform::session_kind(), platform::sound_server(), web_engine_version(),
            platform::container_limits()};
}

// The sources must hold a runtime and a storage, which are used without a test; only the plugin
// registry may be null.
std::string diagnostics_report(const ReportSources& sources) {
    rt::Runtime& runtime = *sources.runtime;
    // Taken once, so that all the machine lines describe the same moment. Separate readings could
    // show total and available memory that do not belong together.
    const core::HardwareProfile machine = runtime.read_snapshot();
    std::string out =
        "Sorvanel diagnostics\n"
        "Contains no chats, documents, folder names or file contents.\n"
        "\n";
    out += line("version", product::kVersion);
    // The words this program was built for; the measured system only adds
    // its version.
    out += line("platform", fmt::format("{} {} ({})", core::kOsWord,
                                        machine.os_version.value_or(""), core::kArchWord));
    out += line("database schema", fmt::format("v{}", storage::SCHEMA_VERSION));
    out += line("host API", plugins::kHostApiVersion);
    out += line("session", sources.system.session);
    out += line("sound server", sources.system.sound_server);
    out += line("WebKitGTK", sources.system.web_engine);
    out += line("container memory", limit_text(sources.system.limits.memory_bytes, true));
    out += line("container cpus", limit_text(sources.system.limits.cpus, false));
    out += "\n";
    out += line("cpu",
                fmt::format("{} ({} logical)", machine.cpu_brand.value_or("unknown"),
                            machine.cpu_cores_logical ? std::to_string(*machine.cpu_cores_logical)
                                                      : std::string("?")));
    out += line("memory total", mb_or_unknown(machine.total_memory_bytes));
    out += line("memory available", mb_or_unknown(machine.available_memory_bytes));
    out += line("memory pressure", state_name(machine.memory_pressure));
    out += line("power", power_name(machine.power_source));
    out += line("accelerator", state_name(preferred_accelerator(machine)));
    out += "\n";
    // The backend is kept in a local so that its version and its path come from the same answer.
    if (const auto backend = runtime.backend()) {
        out += line("backend", backend->version);
        out += line("backend path", display_path(backend->path));
    } else {
        out += line("backend", "not found");
    }
    // Stands apart from the backend lines because a backend can be present while the runtime is
    // idle or has failed.
    out += line("runtime", status_form(runtime.read_status()));
    out += "\n";
    out += models_part(sources.models_folder);
    out += plugins_part(sources.plugins);
    out += "\n";
    out += settings_part(*sources.storage);
    // Has to be appended before the return, since hide_home works on the whole text and would miss
    // anything added after it.
    out += line("data folder", display_path(sources.data_folder.string()));
    // The report promises no home folder; a model id or a server label could
    // still carry one where display_path only looks at the start.
    return hide_home(out);
}

}  // namespace sorvanel::desktop::support
