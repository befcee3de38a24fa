/*
 * Carries the window's plug-in requests to the plug-in registry and the plug-in runner and turns
 * their results into JSON. Arguments are read and checked before anything is changed, so a
 * malformed request leaves no trace. Commands that change a plug-in's enablement or grant answer
 * with its record, which spares the window a second read. A run joins three sources: the plug-in's
 * record, the user's language setting and the runner kept in the state.
 */
#include "commands/plugin_commands.hpp"

#include "app/state.hpp"
#include "services/plugin_records.hpp"

#include "sorvanel/core/settings.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/plugins/install.hpp"
#include "sorvanel/storage/database.hpp"
#include "sorvanel/storage/settings_row.hpp"

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;
namespace registry = plugins::registry;

struct GrantRequest {
    std::string id;
    plugins::PermissionGrant grant;
};

// {"id", "grant"}, both required, other keys ignored; or [id, grant].
GrantRequest read_grant_request(const Json& value) {
    // Both pointers refer into value, so the two accepted shapes share the checks at the end and
    // nothing is copied before the id has passed.
    const Json* id = nullptr;
    const Json* grant = nullptr;
    if (value.is_array()) {
        // The array form needs exactly two elements, so an array of three fails with "invalid
        // length 3".
        if (value.size() != 2)
            throw core::json::JsonError("invalid length " + std::to_string(value.size()) +
                                        ", expected struct GrantRequest with 2 elements");
        id = &value[0];
        grant = &value[1];
    } else if (value.is_object()) {
        const auto id_at = value.find("id");
        const auto grant_at = value.find("grant");
        // With both keys absent the error names id, because it is looked for first.
        if (id_at == value.end()) throw core::json::JsonError("missing field `id`");
        if (grant_at == value.end()) throw core::json::JsonError("missing field `grant`");
        id = &*id_at;
        grant = &*grant_at;
    } else {
        throw core::json::JsonError(core::json::invalid_type(value, "struct GrantRequest"));
    }
    // The id's type is checked before the grant is parsed, so a request that is wrong in both
    // reports the id.
    if (!id->is_string()) throw core::json::JsonError(core::json::invalid_type(*id, "a string"));
    return GrantRequest{id->get<std::string>(), plugins::grant_from_json(*grant)};
}

Json list(const std::vector<plugins::InstalledPlugin>& installed) {
    Json out = Json::array();
    for (const auto& plugin : installed) out.push_back(plugin_records::installed_to_json(plugin));
    return out;
}

Json list_plugins_body(Call& call) {
    return list(registry::scan_packages(*call.state<state::AppState>().plugins));
}

Json plugin_runtime_info_body(Call& call) {
    const auto& state = call.state<state::AppState>();
    return plugin_records::runtime_info_to_json(state.host_api_version, state.plugin_runner.limits);
}

Json plugin_logs_body(Call& call) {
    Json lines = Json::array();
    // The log lines arrive as a copy of their own, so moving them out takes nothing from the log
    // that the services keep.
    for (auto& line : plugin_log_lines(call.state<state::AppState>()))
        lines.push_back(std::move(line));
    return lines;
}

Json set_plugin_enabled_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("id");
    const bool enabled = call.args().boolean("enabled");
    return plugin_records::installed_to_json(registry::set_enabled(
        *state.plugins, id,
        enabled ? registry::Enablement::Enabled : registry::Enablement::Disabled));
}

Json set_plugin_grant_body(Call& call) {
    auto& state = call.state<state::AppState>();
    // The reader's errors surface here, before the registry is touched.
    const GrantRequest request = call.args().record("request", read_grant_request);
    return plugin_records::installed_to_json(
        registry::validate_grant(*state.plugins, request.id, request.grant));
}

Json install_plugin_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string source = call.args().path("sourcePath");
    if (core::text::trim(source).empty())
        throw core::CoreError::invalid_input("package path must not be empty");
    // The path is used as typed: blanks around it are part of the name.
    return plugin_records::installed_to_json(
        registry::install_plugin_package(*state.plugins, source));
}

Json uninstall_plugin_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("id");
    // This goes first: if it throws, the stored data below is kept along with the plug-in.
    registry::uninstall(*state.plugins, id);
    // What the plug-in stored goes with it, so a later plug-in that takes
    // the same id starts with nothing of its predecessor's.
    auto db = storage::lock(*state.storage);
    // The statement is declared after the storage lock, so it is destroyed before the lock is
    // given up. The id is bound as a parameter and not pasted into the SQL, so quotes in it cannot
    // change the statement. A plug-in that stored nothing matches no row, which is no error.
    storage::Statement remove(db.connection(), "DELETE FROM plugin_storage WHERE plugin_id = ?1");
    remove.bind_text(1, id);
    remove.execute();
    return nullptr;
}

Json run_plugin_capability_body(Call& call) {
    auto& state = call.state<state::AppState>();
    plugin_host::CapabilityCall request;
    const std::string plugin_id = call.args().text("pluginId");
    request.capability_id = call.args().text("capabilityId");
    request.input = call.args().text("input");
    // Missing options are passed on as JSON null.
    request.options = call.args().optional_json("options").value_or(Json(nullptr));

    // The record is a copy from this moment; an unknown id has to be settled here, before the
    // settings are read and the run starts.
    const plugins::InstalledPlugin plugin = registry::get_plugin(*state.plugins, plugin_id);
    const core::AppSettings settings = storage::load_settings(*state.storage);
    // Any language other than German is passed to the plug-in as "en".
    request.locale = settings.language == core::UiLanguage::De ? "de" : "en";
    return plugin_records::run_to_json(
        plugin_host::run_capability(state.plugin_runner, plugin, request));
}

}  // namespace

void register_plugin_commands(CommandRegistry& registry) {
    registry.add("list_plugins", list_plugins_body);
    registry.add("plugin_runtime_info", plugin_runtime_info_body);
    registry.add("plugin_logs", plugin_logs_body);
    registry.add("set_plugin_enabled", set_plugin_enabled_body);
    registry.add("set_plugin_grant", set_plugin_grant_body);
    registry.add("install_plugin", install_plugin_body);
    registry.add("uninstall_plugin", uninstall_plugin_body);
    registry.add("run_plugin_capability", run_plugin_capability_body);
}

}  // namespace sorvanel::desktop::commands
