/*
 * Turns a link to a model file into a verdict for this machine, and into a download when nothing
 * stands against it. Both commands go through inspect_link, which parses the link, asks the hub
 * about the file, derives a model descriptor from the answer and compares its needs with the
 * machine's memory and disk. Findings gather in one problem list whose order matters, since the
 * download reports the first entry alone.
 */
#include "commands/link_commands.hpp"

#include "app/state.hpp"
#include "commands/download_jobs.hpp"
#include "services/architecture_check.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/models/import.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <string>

namespace sorvanel::desktop::commands {
namespace {

namespace hub = models::hub;
namespace gguf = models::gguf;
using core::json::Json;

Json inspect_model_link(Call& call) {
    const auto& app_state = call.state<state::AppState>();
    return link_inspection_to_json(inspect_link(app_state, call.args().text("url")));
}

Json download_model_link(Call& call) {
    const auto& app_state = call.state<state::AppState>();
    // The link is inspected anew here, so the decision rests on the disk space and memory figures
    // of this moment and not on an earlier answer to the window.
    const LinkInspection inspection = inspect_link(app_state, call.args().text("url"));
    // One problem is enough to refuse, and its key becomes the error text. A poor fit word is no
    // problem entry and does not stop the download.
    if (!inspection.problems.empty())
        throw core::CoreError::unsupported(
            std::string(models::store::import_problem_key(inspection.problems.front())));
    const models::ModelDescriptor descriptor = hub::descriptor_from_link(inspection.file);
    start_download(call.app(), app_state, descriptor, Restart::No);
    // The id comes from the link's descriptor, so the caller learns here under which id the job
    // was started.
    return descriptor.id;
}

}  // namespace

gguf::ArchitectureCheck architecture_check_of(const state::AppState& state) {
    return services::architecture_check_of(state.runtime);
}

Json link_inspection_to_json(const LinkInspection& inspection) {
    Json out = Json::object();
    out["file"] = hub::hub_file_to_json(inspection.file);
    Json problems = Json::array();
    for (const auto& problem : inspection.problems)
        problems.push_back(gguf::problem_to_json(problem));
    out["problems"] = std::move(problems);
    out["fit"] = std::string(core::model_fit_word(inspection.fit));
    out["memory_class_gb"] = core::json::opt(inspection.memory_class_gb);
    out["estimated_memory_bytes"] = core::json::opt(inspection.estimated_memory_bytes);
    return out;
}

LinkInspection inspect_link(const state::AppState& state, std::string_view link) {
    const hub::HubLink parsed = hub::parse_link(link, state.hub_base);
    const hub::HubClient client = hub::new_client(state.hub_base, *state.download_agent);
    LinkInspection out;
    out.file = hub::resolve_hub_link(client, parsed, architecture_check_of(state));

    const models::ModelDescriptor descriptor = hub::descriptor_from_link(out.file);
    const std::uint64_t need = descriptor.min_memory_bytes.value_or(0);
    const core::HardwareProfile snapshot = state.runtime->read_snapshot();
    const core::AppSettings settings = storage::load_settings(*state.storage);

    // The header's problems are assigned, not appended, so this has to come before the memory and
    // disk checks that add to the list.
    if (out.file.inspection) out.problems = out.file.inspection->problems;
    // Only a file larger than the whole machine is a problem; one that
    // exceeds the present budget shows in the fit word alone.
    if (snapshot.total_memory_bytes && need > *snapshot.total_memory_bytes) {
        // The budget shown beside the need is the one under the Advanced policy, whatever the user
        // has set; 0 is reported when none can be worked out.
        const auto budget =
            core::memory_budget(snapshot, std::nullopt, core::MemoryPolicy::Advanced).bytes;
        out.problems.emplace_back(gguf::problem::NotEnoughMemory{need, budget.value_or(0)});
    }
    // Saturating: a size near 2^64 from the hub must read as "does not fit".
    if (const auto free = platform::free_disk_bytes(state.layout.models.string())) {
        // A file of 5,000,000,000 bytes needs 7,147,483,648 with the reserve, and exactly that
        // much free space is enough. With plain addition a size of 2^64 - 1 would wrap to
        // 2,147,483,647 and pass on most disks. When the free space cannot be read, the check is
        // left out.
        const std::uint64_t needed = core::saturating_add(out.file.size_bytes, kLinkDiskReserve);
        if (*free < needed) out.problems.emplace_back(gguf::problem::NotEnoughDisk{needed, *free});
    }
    // Here the user's own memory policy counts, so the fit word can be worse than the problem list
    // suggests.
    out.fit = core::fit_verdict(need, snapshot, settings.memory_policy);
    out.memory_class_gb = core::memory_class_gb(
        {descriptor.id, descriptor.file_size_bytes, descriptor.min_memory_bytes,
         core::languages_undocumented(descriptor.languages, descriptor.profile)});
    out.estimated_memory_bytes = need;
    return out;
}

void register_link_commands(CommandRegistry& registry) {
    registry.add("inspect_model_link", inspect_model_link);
    registry.add("download_model_link", download_model_link);
}

}  // namespace sorvanel::desktop::commands
