/*
 * Gathers readings of the machine, the settings, the model catalogue and the inference runtime and
 * answers them as JSON. Each body takes AppState, reads its arguments if it has some, calls into
 * the runtime, storage or model code and converts the result; a CoreError thrown on the way leaves
 * the body and becomes the answer. The bodies call one another for nothing and none of them saves
 * settings, so they can be asked for in whatever order. register_report_commands binds them to
 * their command names during set-up.
 */
#include "commands/report_commands.hpp"

#include "app/state.hpp"
#include "commands/link_commands.hpp"
#include "services/diagnostics_report.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/benchmark.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/plan.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/local_gguf.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <string>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

namespace rt = llama::runtime;
using core::json::Json;

// A plain read: one lock for the cells, one for the state.
Json get_runtime_diagnostics(Call& call) {
    auto& state = call.state<state::AppState>();
    return rt::to_json(rt::diagnostics(*state.runtime));
}

// The readings are taken one after the other, not as one picture: the
// server's memory is read twice, as the budget and the figure may differ.
Json get_hardware_report(Call& call) {
    auto& state = call.state<state::AppState>();
    rt::Runtime& runtime = *state.runtime;
    const core::AppSettings settings = storage::load_settings(*state.storage);
    // One snapshot feeds both budgets, the thread count and the swap test, so those figures agree
    // with each other.
    const core::HardwareProfile machine = runtime.read_snapshot();
    const core::MemoryPolicy policy = settings.memory_policy;
    // Without a resident figure this is the budget as things stand; the second budget below is
    // given the server's resident bytes.
    const core::MemoryBudget budget = core::memory_budget(machine, std::nullopt, policy);
    // Stays null when the server's memory cannot be read, so the key is present in the answer
    // either way.
    Json after_unload = nullptr;
    if (const auto resident = rt::backend_resident_bytes(runtime))
        after_unload = core::to_json(core::memory_budget(machine, resident, policy));
    const auto loaded_resident = rt::backend_resident_bytes(runtime);
    // A copy of the capabilities, so the version and the flag count below come from the same
    // record. Without a record both are null.
    const auto capabilities = runtime.clone_capabilities();

    Json out = Json::object();
    out["hardware"] = core::to_json(machine);
    out["profile"] = std::string(core::word(settings.performance_profile));
    out["budget"] = core::to_json(budget);
    out["recommended_threads"] = core::recommended_threads(machine);
    out["swap_is_heavy"] = swap_is_heavy(machine);
    out["backend_version"] = capabilities ? Json(capabilities->backend) : Json(nullptr);
    out["backend_flag_count"] =
        capabilities ? Json(llama::capabilities::option_count(*capabilities)) : Json(nullptr);
    out["generations_in_flight"] = runtime.generations_in_flight.load();
    out["budget_after_unload"] = std::move(after_unload);
    out["loaded_resident_bytes"] = core::json::opt(loaded_resident);
    out["policy"] = std::string(core::word(policy));
    return out;
}

// The tiers are chosen from the facts of the built-in catalogue, the runtime's last snapshot and
// the memory policy. The rows carry a model id but no display name, so the name is looked up in
// the same catalogue afterwards.
Json get_model_recommendations(Call& call) {
    auto& state = call.state<state::AppState>();
    const core::AppSettings settings = storage::load_settings(*state.storage);
    const auto catalog = models::catalog::builtin_catalog();
    std::vector<core::ModelFacts> facts;
    facts.reserve(catalog.size());
    for (const auto& entry : catalog) facts.push_back(models::catalog::model_facts(entry));
    const auto rows =
        core::recommend_tiers(facts, state.runtime->read_snapshot(), settings.memory_policy);
    Json out = Json::array();
    for (const auto& row : rows) {
        // Stays empty when the tier has no model, or when its id matches no catalogue entry; the
        // row is still listed with its reasons.
        std::optional<std::string> name;
        if (row.model_id) {
            for (const auto& entry : catalog)
                if (entry.id == *row.model_id) {
                    name = entry.name;
                    break;
                }
        }
        Json item = Json::object();
        item["tier"] = std::string(core::tier_word(row.tier));
        item["model_id"] = core::json::opt(row.model_id);
        item["model_name"] = core::json::opt(name);
        item["reasons"] = row.reasons;
        out.push_back(std::move(item));
    }
    return out;
}

// Answers the preview for one model; nothing is stored in the settings, so asking for a plan does
// not select the model.
Json plan_model_load(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string model_id = call.args().text("modelId");
    return rt::load_plan_preview_json(rt::preview_plan(*state.runtime, model_id));
}

Json run_benchmark(Call& call) {
    auto& state = call.state<state::AppState>();
    // A missing maxTokens is passed on as an empty optional; no default is chosen here.
    const auto max_tokens = call.args().optional_u32("maxTokens");
    return rt::to_json(rt::benchmark(*state.runtime, max_tokens));
}

Json inspect_gguf_file(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string path = call.args().path("path");
    // A path of three blanks trims to nothing and is refused here, before the file system is
    // touched.
    if (core::text::trim(path).empty())
        throw core::CoreError::invalid_input("the path must not be empty");
    rt::Runtime& runtime = *state.runtime;
    // The path is opened as given: only the emptiness test ignores blanks.
    auto inspection = models::store::inspect_local_gguf(path, architecture_check_of(state));
    // The machine, the settings and the disk are read only after the inspection, so an inspection
    // that throws costs none of these readings.
    const core::HardwareProfile machine = runtime.read_snapshot();
    const core::AppSettings settings = storage::load_settings(*state.storage);
    // Free space is measured at the model store's folder, not where the inspected file lies.
    const auto free_disk = platform::free_disk_bytes(runtime.model_store()->folder().string());
    const auto assessment =
        models::gguf::assess_on_machine(inspection, machine, settings.memory_policy, free_disk);
    return models::gguf::inspection_report_to_json(inspection, assessment);
}

// The report receives plain pointers to the storage, the runtime and the plugins; AppState keeps
// owning them.
Json export_diagnostics(Call& call) {
    auto& state = call.state<state::AppState>();
    return support::diagnostics_report({state.layout.root, state.storage.get(),
                                        state.runtime->model_store()->folder(), state.runtime.get(),
                                        support::system_facts(), state.plugins.get()});
}

}  // namespace

// Both limits are strict. With 8 GiB of swap, 2 GiB used gives 2 * 4 = 8, which is not more than
// 8, while 3 GiB gives 12 and is heavy. With 32 GiB of swap and 16 GiB of memory, 2 GiB used
// passes the first test (8 against 32) but is heavy by the second, as 2 * 10 = 20 exceeds 16.
bool swap_is_heavy(const core::HardwareProfile& machine) {
    if (!machine.swap_used_bytes || !machine.swap_total_bytes || *machine.swap_total_bytes == 0)
        return false;
    const std::uint64_t used = *machine.swap_used_bytes;
    // The product saturates: a wrapped one could come out small and hide heavy use.
    if (core::saturating_mul(used, std::uint64_t{4}) > *machine.swap_total_bytes) return true;
    // With the memory size unknown only the swap test counts, and the answer is false.
    return machine.total_memory_bytes &&
           core::saturating_mul(used, std::uint64_t{10}) > *machine.total_memory_bytes;
}

// Runs once per registry: a second call would find the names already taken, and add throws
// std::logic_error.
void register_report_commands(CommandRegistry& registry) {
    registry.add("get_runtime_diagnostics", get_runtime_diagnostics);
    registry.add("get_hardware_report", get_hardware_report);
    registry.add("get_model_recommendations", get_model_recommendations);
    registry.add("plan_model_load", plan_model_load);
    registry.add("run_benchmark", run_benchmark);
    registry.add("inspect_gguf_file", inspect_gguf_file);
    registry.add("export_diagnostics", export_diagnostics);
}

}  // namespace sorvanel::desktop::commands
