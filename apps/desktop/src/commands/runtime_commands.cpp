#include "commands/runtime_commands.hpp"

#include "app/state.hpp"

#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/runtime.hpp"

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;

// Polled by the interface every few seconds: one lock and one non-blocking
// look at the server process, nothing more.
Json get_runtime_status_body(Call& call) {
    auto& state = call.state<state::AppState>();
    return llama::runtime::to_json(state.runtime->read_status());
}

// The snapshot the hardware monitor last handed to the runtime; nothing is
// measured here.
Json get_hardware_body(Call& call) {
    auto& state = call.state<state::AppState>();
    return core::to_json(state.runtime->read_snapshot());
}

// Raises the generation's cancel flag and answers at once; the owner of the
// answer reports how it ended.
Json cancel_generation_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string request_id = call.args().text("requestId");
    llama::runtime::cancel_generation(*state.runtime, request_id);
    return nullptr;
}

}  // namespace

void register_runtime_commands(CommandRegistry& registry) {
    registry.add("get_hardware", get_hardware_body);
    registry.add("get_runtime_status", get_runtime_status_body);
    registry.add("cancel_generation", cancel_generation_body);
}

}  // namespace sorvanel::desktop::commands
