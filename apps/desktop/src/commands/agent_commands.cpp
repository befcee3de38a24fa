/*
 * Connects the window's agent calls to the stored folder grants, the agent's jail and the question
 * code. Bodies that change a grant write to storage first and reload afterwards, so their answer
 * is the list after the change. Previewing and asking work on the one jail in the agent state. The
 * stop flag there is shared as well: agent_stop, removing a folder and switching one on or off
 * raise it, and agent_ask hands it to the question it runs.
 */
#include "commands/agent_commands.hpp"

#include "app/state.hpp"
#include "services/agent_state.hpp"

#include "sorvanel/agent/ask.hpp"
#include "sorvanel/agent/execute.hpp"
#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/storage/grants.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

namespace sorvanel::desktop::commands {
namespace {

namespace log = core::log;
namespace execute = sorvanel::agent::execute;
namespace ask = sorvanel::agent::ask;
namespace prompt = sorvanel::agent::prompt;

core::json::Json grant_list(const std::vector<core::FolderGrant>& grants) {
    core::json::Json list = core::json::Json::array();
    for (const auto& grant : grants) list.push_back(core::to_json(grant));
    return list;
}

// Has to run after the storage write: the answer is built from the grants the reload returns, not
// from the change the caller has just made.
core::json::Json reload(state::AppState& state) {
    return grant_list(agent::reload_grants(*state.agent, *state.storage));
}

core::json::Json agent_add_folder_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string path = call.args().path("path");
    // The grant is prepared before anything is stored, so a path that makes this throw leaves no
    // row behind. The log line below shows the path as the grant holds it, not as the call sent
    // it.
    const core::FolderGrant grant = sorvanel::agent::jail::prepare_grant(path, core::unix_now());
    storage::upsert_agent_grant(*state.storage, grant);
    log::info(agent::kLogTarget, "the user granted read-only access to a folder",
              {{"path", grant.path}});
    return reload(state);
}

core::json::Json agent_grants_body(Call& call) { return reload(call.state<state::AppState>()); }

core::json::Json agent_remove_folder_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("grantId");
    storage::delete_agent_grant(*state.storage, id);
    // Raises the flag that agent_ask gives to a running question, because the folders that
    // question started with have just changed. The old value that exchange returns is not needed.
    state.agent->stop->exchange(true);
    log::info(agent::kLogTarget, "a folder grant was removed", {{"grant_id", id}});
    return reload(state);
}

core::json::Json agent_set_folder_enabled_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("grantId");
    const bool enabled = call.args().boolean("enabled");
    // Zero changed rows means that no grant has this id. The throw comes before the stop flag is
    // raised, so an unknown id interrupts no question and skips the reload.
    if (storage::set_agent_grant_enabled(*state.storage, id, enabled) == 0)
        throw core::CoreError::not_found(fmt::format("no such granted folder: {}", id));
    state.agent->stop->exchange(true);
    return reload(state);
}

core::json::Json agent_preview_body(Call& call) {
    auto& state = call.state<state::AppState>();
    execute::ReadTextFile step;
    step.path = call.args().path("path");
    step.from_line = call.args().optional_u64("fromLine");
    step.to_line = call.args().optional_u64("toLine");
    step.grant_id = call.args().optional_text("grantId");

    // The byte limits are 8 MiB for one file and 256 MiB in total, 32 times as much, so for this
    // step's single file the smaller per-file limit is the one that counts.
    sorvanel::agent::search::SearchLimits limits;
    limits.max_depth = 24;
    limits.max_entries = 40'000;
    limits.max_file_bytes = kPreviewMaxFileBytes;
    limits.max_total_bytes = 268'435'456;
    limits.max_results = 200;
    limits.time_budget_ms = 30'000;
    limits.context_chars = kPreviewContextChars;
    limits.per_file_count = 8;
    limits.include_noisy = false;

    auto output = execute::read_text_file(state.agent->jail, step, limits);
    if (!output) throw output.error().to_core_error();
    return execute::to_json(output.value());
}

// The language the model is asked to answer in follows the interface's;
// an unreadable settings row leaves it English.
prompt::PromptLanguage prompt_language(storage::Storage& storage) {
    return storage::try_load_settings(storage, "prompt language").language == core::UiLanguage::De
               ? prompt::PromptLanguage::German
               : prompt::PromptLanguage::English;
}

core::json::Json agent_ask_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string question = call.args().text("question");
    const bool include_noisy = call.args().optional_boolean("includeNoisy").value_or(false);
    const AppHandle& app = call.app();
    // The progress callback holds app by reference, so it must not be called once this body has
    // returned. The runtime goes in as a bare pointer while the app state keeps its own hold on
    // it.
    const ask::AskContext context{state.agent->jail,
                                  state.agent->stop,
                                  state.agent->busy,
                                  prompt_language(*state.storage),
                                  state.runtime.get(),
                                  platform::machine_snapshot().total_memory_bytes,
                                  [&app](const ask::AgentProgress& progress) {
                                      app.emit(EventName::AgentProgress, ask::to_json(progress));
                                  }};
    return ask::to_json(ask::ask(context, question,
                                 include_noisy ? ask::IncludeNoisy::Yes : ask::IncludeNoisy::No));
}

// Only raises the flag and answers null; it does not wait for a running question to end.
core::json::Json agent_stop_body(Call& call) {
    call.state<state::AppState>().agent->stop->store(true);
    return nullptr;
}

}  // namespace

void register_agent_commands(CommandRegistry& registry) {
    registry.add("agent_add_folder", agent_add_folder_body);
    registry.add("agent_grants", agent_grants_body);
    registry.add("agent_remove_folder", agent_remove_folder_body);
    registry.add("agent_set_folder_enabled", agent_set_folder_enabled_body);
    registry.add("agent_preview", agent_preview_body);
    registry.add("agent_ask", agent_ask_body);
    registry.add("agent_stop", agent_stop_body);
}

}  // namespace sorvanel::desktop::commands
