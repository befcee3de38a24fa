/*
 * Reads and changes the stored settings record. Both writers hold settings_lock from the load to
 * the save and answer with a fresh load, so the interface sees what was really stored. Only
 * save_settings also passes the result on to the runtime.
 */
#include "commands/settings_commands.hpp"

#include "app/state.hpp"

#include "sorvanel/core/settings.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <mutex>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;

// Every settings command answers the record as stored.
Json respond_settings(const core::AppSettings& settings) { return core::to_json(settings); }

Json get_settings_body(Call& call) {
    auto& state = call.state<state::AppState>();
    return respond_settings(storage::load_settings(*state.storage));
}

Json save_settings_body(Call& call) {
    auto& state = call.state<state::AppState>();
    // Converted before the lock is taken, so a malformed record is refused without holding up
    // other writers.
    core::AppSettings received = call.args().record(
        "settings", [](const Json& value) { return core::settings_from_json(value); });

    std::lock_guard lock(*state.settings_lock);
    received = core::normalise_settings(std::move(received));
    const core::AppSettings stored = storage::load_settings(*state.storage);
    // The selected model belongs to the commands that load, switch and delete
    // models; whatever the interface sends for it is dropped.
    received.selected_model_id = stored.selected_model_id;
    storage::save_settings(*state.storage, received);
    const core::AppSettings saved = storage::load_settings(*state.storage);
    // Still under the lock, so two overlapping saves reach the runtime in the order they were
    // stored.
    llama::runtime::apply_settings(*state.runtime, saved);
    return respond_settings(saved);
}

Json set_chat_thinking_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const bool enabled = call.args().boolean("enabled");

    std::lock_guard lock(*state.settings_lock);
    // Starts from the stored record, so the save changes one field and keeps the rest.
    core::AppSettings settings = storage::load_settings(*state.storage);
    settings.chat_thinking = enabled;
    storage::save_settings(*state.storage, settings);
    return respond_settings(storage::load_settings(*state.storage));
}

}  // namespace

// Set-up only; each name may receive one body.
void register_settings_commands(CommandRegistry& registry) {
    registry.add("get_settings", get_settings_body);
    registry.add("save_settings", save_settings_body);
    registry.add("set_chat_thinking", set_chat_thinking_body);
}

}  // namespace sorvanel::desktop::commands
