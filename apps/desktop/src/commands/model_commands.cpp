#include "commands/model_commands.hpp"

#include <filesystem>
#include <string>

#include "sorvanel/models/store.hpp"
#include "state.hpp"

namespace sorvanel::desktop::commands {
namespace {

namespace store = models::store;
using core::json::Json;

// The models folder: the data layout's, or the one the user chose, which the
// setup step has already laid over it.
const std::filesystem::path& models_folder(Call& call) {
    return call.state<state::AppState>().layout.models;
}

// Runs on a worker: hashing reads the whole model file. It takes no lock, so
// a loaded model can be verified while it answers.
Json verify_model(Call& call) {
    const std::string id = call.args().text("modelId");
    const std::filesystem::path& folder = models_folder(call);
    return models::verify_outcome_to_json(store::verify_installed(folder, id));
}

Json list_installed_models(Call& call) {
    const std::filesystem::path& folder = models_folder(call);
    Json out = Json::array();
    for (const auto& model : store::list_installed(folder)) {
        out.push_back(store::installed_model_to_json(model));
    }
    return out;
}

}  // namespace

void register_model_commands(CommandRegistry& registry) {
    registry.add("verify_model", verify_model);
    registry.add("list_installed_models", list_installed_models);
}

}  // namespace sorvanel::desktop::commands
