#include "commands/model_runtime_commands.hpp"

#include "app/state.hpp"

#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/switch.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <mutex>
#include <string>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;

// Never fails: a model the runtime cannot preview has no required figure.
Json plan_model_switch(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("modelId");
    return llama::runtime::to_json(llama::runtime::plan_switch(*state.runtime, id));
}

// The settings lock is held throughout, so no settings save or model load
// interleaves; the runtime's lifecycle lock is held while the files go, so
// nothing starts the model between its release and its removal.
Json delete_model(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("modelId");
    const std::lock_guard settings_lock(*state.settings_lock);
    llama::runtime::release_model_and(
        *state.runtime, id, [&] { models::store::delete_model_files(state.layout.models, id); });
    core::AppSettings settings = storage::load_settings(*state.storage);
    if (settings.selected_model_id == id) {
        settings.selected_model_id.reset();
        storage::save_settings(*state.storage, settings);
    }
    return nullptr;
}

}  // namespace

void register_model_runtime_commands(CommandRegistry& registry) {
    registry.add("plan_model_switch", plan_model_switch);
    registry.add("delete_model", delete_model);
}

}  // namespace sorvanel::desktop::commands
