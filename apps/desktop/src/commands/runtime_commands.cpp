#include "commands/runtime_commands.hpp"

#include "sorvanel/llama/runtime.hpp"
#include "state.hpp"

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;

// Polled by the interface every few seconds: one lock and one non-blocking
// look at the server process, nothing more.
Json get_runtime_status_body(Call& call) {
    auto& state = call.state<state::AppState>();
    return llama::runtime::to_json(state.runtime->read_status());
}

}  // namespace

void register_runtime_commands(CommandRegistry& registry) {
    registry.add("get_runtime_status", get_runtime_status_body);
}

}  // namespace sorvanel::desktop::commands
