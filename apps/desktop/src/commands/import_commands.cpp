/*
 * Copies a local GGUF file into the models folder as a command and lets a second command stop it,
 * the two meeting at one download registry entry under kImportKey. The import adds that entry and
 * hands its flag to the copy, while the cancel command reaches the same entry through the
 * registry. Progress runs from the copy's callback through the gate, which drops calls that come
 * too soon, to a window event.
 */
#include "commands/import_commands.hpp"

#include "app/state.hpp"
#include "commands/link_commands.hpp"
#include "services/download_registry.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/models/import.hpp"

#include <string>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;

Json import_gguf_model(Call& call) {
    const auto& app_state = call.state<state::AppState>();
    const std::string path = call.args().text("path");
    // Trimming serves this test alone; the import receives the path with its blanks.
    if (core::text::trim(path).empty())
        throw core::CoreError::invalid_input("the path must not be empty");
    const DownloadRegistry::Flag cancel = app_state.downloads->add(kImportKey);
    if (!cancel) throw core::CoreError::invalid_input("a model is already being added");
    // Removes the entry on return and on exception alike, so a failed or cancelled copy does not
    // block the next import. It is built after the check above, because a refused second call must
    // leave the first one's entry in place.
    struct Unregister {
        DownloadRegistry& registry;
        ~Unregister() { registry.remove(kImportKey); }
    } unregister{*app_state.downloads};

    ImportProgressGate gate(ImportProgressGate::Clock::now());
    const AppHandle& app = call.app();
    const auto installed = models::store::import_gguf_file(
        app_state.layout.models, path, architecture_check_of(app_state), *cancel,
        [&](std::uint64_t copied, std::uint64_t total) {
            emit_import_progress(app, gate, copied, total);
        });
    return models::store::installed_model_to_json(installed);
}

Json cancel_import(Call& call) {
    if (!call.state<state::AppState>().downloads->cancel(kImportKey))
        throw core::CoreError::not_found("no model is being added");
    return nullptr;
}

}  // namespace

bool ImportProgressGate::due(std::uint64_t copied, std::uint64_t total, Clock::time_point now) {
    // A dropped call leaves m_last alone, so the interval runs from the last event let through:
    // after one at 0 ms, a call at 150 ms is dropped and one at 200 ms passes.
    if (copied != total && now - m_last < kImportProgressInterval) return false;
    m_last = now;
    return true;
}

void emit_import_progress(const AppHandle& app, ImportProgressGate& gate, std::uint64_t copied,
                          std::uint64_t total) {
    if (!gate.due(copied, total, ImportProgressGate::Clock::now())) return;
    Json payload = Json::object();
    payload["copied_bytes"] = copied;
    payload["total_bytes"] = total;
    app.emit(EventName::ModelImport, payload);
}

void register_import_commands(CommandRegistry& registry) {
    registry.add("import_gguf_model", import_gguf_model);
    registry.add("cancel_import", cancel_import);
}

}  // namespace sorvanel::desktop::commands
