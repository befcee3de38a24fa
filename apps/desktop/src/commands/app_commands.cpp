#include "commands/app_commands.hpp"

#include "app/app_info.hpp"
#include "app/product.hpp"
#include "app/state.hpp"
#include "services/privacy_filter.hpp"
#include "services/update.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace sorvanel::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

constexpr const char* kCommandsLogTarget = "sorvanel_desktop::commands";

// The database schema this build's migrations produce; the file is not read.
constexpr std::int64_t kSchemaVersion = storage::SCHEMA_VERSION;

// The notices are a few hundred kilobytes of licence texts.
constexpr std::size_t kMaxNoticesBytes = 16 * core::kMiB;

// Credits of this build, set by the build (see apps/desktop/CMakeLists.txt).
constexpr const char* kAuthor = SORVANEL_AUTHOR;
constexpr const char* kVendor = SORVANEL_VENDOR;
constexpr const char* kHomepage = SORVANEL_HOMEPAGE;

std::string path_text(const fs::path& path) { return core::text::from_utf8_lossy(path.string()); }

Json app_info_body(Call& call) {
    const auto& state = call.state<state::AppState>();
    const std::vector<std::string> arguments = app_info::arguments();
    const auto section = app_info::initial_section(arguments);

    Json info = Json::object();
    info["name"] = std::string(product::kName);
    info["version"] = app_info::version();
    info["host_api_version"] = state.host_api_version;
    info["schema_version"] = kSchemaVersion;
    info["data_dir"] = path_text(state.layout.root);
    info["models_dir"] = path_text(state.layout.models);
    info["plugins_dir"] = path_text(state.layout.plugins);
    info["target_os"] = "linux";
    info["target_arch"] = "x86_64";
    info["author"] = kAuthor;
    info["vendor"] = kVendor;
    info["homepage"] = kHomepage;
    info["update_feed"] = update::has_feed();
    info["initial_section"] = section ? Json(std::string(*section)) : Json(nullptr);
    // Two faults the window keeps on screen rather than only failing the
    // commands they break: a models folder that cannot be made or read (it
    // can be chosen again in Settings) and a database found damaged in this
    // run (nothing more is written to it). The page asks again after a
    // command fails, so damage met later reaches it too.
    const auto folder_problem = models::store::models_folder_problem(state.layout.models);
    info["models_dir_problem"] = folder_problem ? Json(*folder_problem) : Json(nullptr);
    const auto damage = state.storage ? storage::health(*state.storage).damaged() : std::nullopt;
    info["database_problem"] = damage ? Json(damage->message()) : Json(nullptr);

    // The interface asks for this first, once it has drawn itself.
    static std::once_flag ready_logged;
    std::call_once(ready_logged,
                   [] { core::log::info(kCommandsLogTarget, "the interface is ready"); });
    return info;
}

Json third_party_notices_body(Call&) {
    fs::path folder;
    try {
        folder = app_info::resource_folder();
    } catch (const std::runtime_error& error) {
        throw core::CoreError::not_found(fmt::format("no resource folder: {}", error.what()));
    }
    try {
        return read_third_party_notices(folder);
    } catch (const core::CoreError& error) {
        core::log::warn(kNoticesLogTarget, "could not show the third-party notices",
                        {{"error", error.display()}});
        throw;
    }
}

Json report_interface_error_body(Call& call) {
    const std::string command = call.args().text("command");
    const std::string code = call.args().text("code");
    const std::string detail = call.args().text("detail");
    core::log::error(kCommandsLogTarget,
                     "a command failed in a way the interface could not explain",
                     {{"command", support::log_safe_text(command)},
                      {"code", support::log_safe_text(code)},
                      {"detail", support::log_safe_text(detail)}});
    return nullptr;
}

Json check_for_update_body(Call&) { return update::to_json(update::fetch_latest()); }

}  // namespace

std::string read_third_party_notices(const fs::path& folder) {
    const fs::path path = folder / app_info::kNoticesFile;
    const auto cannot_read = [&](std::string_view reason) {
        return core::CoreError::io(fmt::format("cannot read {}: {}", path_text(path), reason));
    };
    std::string text;
    try {
        text = platform::read_file(path, kMaxNoticesBytes);
    } catch (const platform::FileError& error) {
        if (error.os_error() == ENOENT)
            throw core::CoreError::not_found(fmt::format(
                "the third-party notices are not in this installation: {}", path_text(path)));
        if (error.problem() == platform::FileError::Problem::Os)
            throw cannot_read(core::io_error_text(error.os_error()));
        throw cannot_read(error.problem() == platform::FileError::Problem::TooLarge
                              ? "the file is implausibly large"
                              : "not a regular file");
    }
    if (!core::text::is_valid_utf8(text)) throw cannot_read("stream did not contain valid UTF-8");
    return text;
}

void register_app_commands(CommandRegistry& registry) {
    registry.add("app_info", app_info_body);
    registry.add("third_party_notices", third_party_notices_body);
    registry.add("report_interface_error", report_interface_error_body);
    registry.add("check_for_update", check_for_update_body);
}

}  // namespace sorvanel::desktop::commands
