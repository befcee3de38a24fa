/*
 * Answers the window's questions about the models folder and starts, stops or clears downloads
 * into it. Most of the work is the model list: it reads settings, folder, runtime status, disk and
 * hardware once into a shared context, then builds an entry per model from that context, a load
 * plan where the model is installed, and the catalogue's figures. Catalogue models come first and
 * other installed ones follow. Downloads are keyed by model id in the registry that the discard
 * command also locks.
 */
#include "commands/model_commands.hpp"

#include "app/state.hpp"
#include "commands/download_jobs.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/plan.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

namespace store = models::store;
namespace download = models::download;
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
    // A folder that cannot be used is reported as an error, so the caller can tell it from a
    // usable folder without models, which gives an empty array.
    if (auto problem = store::models_folder_problem(folder)) throw core::CoreError::io(*problem);
    Json out = Json::array();
    for (const auto& model : store::list_installed(folder)) {
        out.push_back(store::installed_model_to_json(model));
    }
    return out;
}

Json download_model(Call& call) {
    auto& app_state = call.state<state::AppState>();
    const std::string id = call.args().text("modelId");
    // A missing restart counts as false.
    const bool restart = call.args().optional_boolean("restart").value_or(false);
    // The id is looked up in the built-in catalogue and nowhere else, so an id that came from a
    // link or a local import ends in the not-found error below.
    for (const auto& descriptor : models::catalog::builtin_catalog()) {
        if (descriptor.id != id) continue;
        start_download(call.app(), app_state, descriptor, restart ? Restart::Yes : Restart::No);
        return nullptr;
    }
    throw core::CoreError::not_found("model " + id);
}

Json cancel_download(Call& call) {
    auto& app_state = call.state<state::AppState>();
    cancel_registered_download(app_state, call.args().text("modelId"));
    return nullptr;
}

Json get_partial_download(Call& call) {
    const std::filesystem::path& folder = models_folder(call);
    const auto partial = download::partial_download_info(folder, call.args().text("modelId"));
    // Null tells the window that there is no partial download to report for this id.
    return partial ? download::to_json(*partial) : Json(nullptr);
}

Json discard_partial_download(Call& call) {
    auto& app_state = call.state<state::AppState>();
    const std::string id = call.args().text("modelId");
    // Held across the removal, so no job for the model starts meanwhile.
    app_state.downloads->with_locked(id, [&](bool registered) {
        // The exception leaves the callback before the removal, so the files a registered job is
        // writing to stay as they are.
        if (registered)
            throw core::CoreError::invalid_input(id +
                                                 " is still downloading; stop the download first");
        download::remove_partial_files(app_state.layout.models, id);
    });
    return nullptr;
}

// What list_models reads once for all its entries.
struct ListContext {
    core::HardwareProfile snapshot;
    core::MemoryPolicy policy = core::MemoryPolicy::Balanced;
    // Set while a model is still loading as well as when it is ready; empty in the other states.
    std::optional<std::string> active_id;
    std::optional<std::uint64_t> resident_bytes;  // of the running server
    std::optional<std::uint64_t> free_disk;
    // Stays empty when no catalogue model is picked for this machine.
    std::optional<std::string> recommended_id;
    std::vector<core::Recommendation> tiers;
};

enum class Installed : bool { No, Yes };

core::ModelFacts facts_of(const models::ModelDescriptor& d) {
    return models::catalog::model_facts(d);
}

// What the load planner says about an installed model, turned into the
// fit rules' inputs. A model the planner cannot preview (not installed, an
// unreadable folder, a budget it refuses) is assessed on the catalogue's
// figures instead: the list must still show it.
struct PlannedFigures {
    std::optional<std::uint64_t> planned_bytes;
    std::optional<std::uint64_t> smallest_context_bytes;
    std::optional<std::uint32_t> planned_context;
    std::optional<std::uint64_t> kv_cache_bytes;  // the extra memory of a full offload
};

PlannedFigures planned_figures(const llama::runtime::Runtime& runtime,
                               const models::ModelDescriptor& descriptor, Installed installed) {
    // Without an installed file there is nothing to plan, and empty figures send the assessment to
    // the catalogue.
    if (installed == Installed::No) return {};
    llama::runtime::LoadPlan plan;
    try {
        plan = llama::runtime::preview_plan(runtime, descriptor.id);
    } catch (const core::CoreError&) {
        // Not a failure of the list: the refusal is what the catalogue's
        // figures then say too, and a load reports it in full.
        return {};
    }
    PlannedFigures out;
    // The context and cache figures are kept even when the byte need below cannot be worked out,
    // so planned_context may be set while planned_bytes is empty.
    out.planned_context = plan.context_length;
    out.kv_cache_bytes = plan.kv_cache_bytes;
    if (const auto need = llama::runtime::planned_need(plan, plan.context_length)) {
        // One plan yields two needs: at the context it chose and at the smallest context. The
        // second lets the assessment see whether a shorter context would fit where the planned one
        // does not.
        out.planned_bytes = need->at_context;
        out.smallest_context_bytes = need->at_minimum;
    }
    return out;
}

core::ModelAssessment assess_model(const models::ModelDescriptor& descriptor,
                                   const PlannedFigures& planned, const ListContext& context) {
    core::FitInputs inputs;
    inputs.planned_bytes = planned.planned_bytes;
    inputs.smallest_context_bytes = planned.smallest_context_bytes;
    // The smallest context is given only together with a planned one, so a model without a plan is
    // not assessed as if its context could be reduced.
    if (planned.planned_context) {
        inputs.planned_context = planned.planned_context;
        inputs.smallest_context = llama::runtime::kMinimumContext;
    }
    // Unloading gives back the server's memory only for another model.
    if (context.active_id != descriptor.id) inputs.recoverable_bytes = context.resident_bytes;
    inputs.architecture_supported = true;
    return core::assess_fit(inputs, facts_of(descriptor), context.snapshot, context.policy);
}

Json model_entry(const llama::runtime::Runtime& runtime, const models::ModelDescriptor& descriptor,
                 const std::optional<store::InstalledModel>& installed, bool from_catalog,
                 const ListContext& context) {
    const bool is_installed = installed.has_value();
    const PlannedFigures planned =
        planned_figures(runtime, descriptor, is_installed ? Installed::Yes : Installed::No);
    const core::ModelAssessment a = assess_model(descriptor, planned, context);
    std::optional<std::string> blocked;
    // Disk space blocks only a catalogue model that is not installed yet, and only when both sizes
    // are known. A file of 5 GB with 4 GB free is blocked; one that exactly equals the free space
    // is not.
    if (from_catalog && !is_installed && descriptor.file_size_bytes && context.free_disk &&
        *descriptor.file_size_bytes > *context.free_disk)
        blocked = "models.blocked.disk_space";
    std::optional<std::string> tier;
    // The first matching row wins, so a model that appears in several tiers shows the one listed
    // earliest.
    for (const auto& row : context.tiers) {
        if (row.model_id == descriptor.id) {
            tier = std::string(core::tier_word(row.tier));
            break;
        }
    }
    using C = core::ModelCompatibility;
    const C c = a.compatibility;
    // Unloading helps when it raises the budget and the raised budget covers the need. With 4 GB
    // now and 8 GB after unloading, a need of 6 GB gives true and one of 9 GB gives false. The
    // raise alone is tested, so a need of 3 GB gives true as well. If one of the three figures is
    // unknown, the answer is false.
    const bool unloading_would_help = a.required_bytes && a.budget_now_bytes &&
                                      a.budget_after_unload_bytes &&
                                      *a.budget_after_unload_bytes > *a.budget_now_bytes &&
                                      *a.required_bytes <= *a.budget_after_unload_bytes;

    Json entry = models::descriptor_to_json(descriptor);
    // This word rests on the descriptor's minimum memory alone, while compatibility below also
    // takes in the load plan and the memory an unload gives back. The two can therefore differ for
    // the same model.
    entry["fit"] = std::string(core::model_fit_word(
        core::fit_verdict(descriptor.min_memory_bytes, context.snapshot, context.policy)));
    entry["memory_class_gb"] = core::json::opt(core::memory_class_gb(facts_of(descriptor)));
    entry["recommended"] = from_catalog && context.recommended_id == descriptor.id;
    // A model needs a known download address and no block. An installed catalogue model can still
    // be downloadable, because the disk check above skips it.
    entry["downloadable"] = from_catalog && descriptor.download_url.has_value() && !blocked;
    entry["installed"] = is_installed;
    // The installed test must stand first, since installed is empty for a model that is not in the
    // folder.
    entry["verified"] = is_installed && installed->verified;
    entry["loaded"] = context.active_id == descriptor.id;
    entry["blocked_reason"] = core::json::opt(blocked);
    entry["compatibility"] = std::string(core::compatibility_word(c));
    // Too little memory does not close this: a model judged TooLarge stays loadable and asks for a
    // confirmation through the next field.
    entry["loadable"] = c != C::UnsupportedArchitecture;
    // Unknown is grouped with the bad verdicts, so a model whose need cannot be judged also asks
    // before it loads. The milder verdicts, Limited and ReducedContext, raise the warning below
    // instead, and no verdict sets both fields.
    entry["needs_risk_confirmation"] =
        c == C::MemoryPressure || c == C::TooLarge || c == C::Unknown;
    entry["needs_load_warning"] = c == C::Limited || c == C::ReducedContext;
    entry["unloading_would_help"] = static_cast<bool>(unloading_would_help);
    entry["reasons"] = a.reasons;
    entry["required_bytes"] = core::json::opt(a.required_bytes);
    entry["estimate_source"] = std::string(core::estimate_source_word(a.required_source));
    entry["reduced_context_length"] = core::json::opt(a.reduced_context);
    entry["budget_after_unload_bytes"] = core::json::opt(a.budget_after_unload_bytes);
    entry["budget_if_calm_bytes"] = core::json::opt(a.budget_if_calm_bytes);
    // The cache figure comes from the plan, so it is empty for a model that is not installed or
    // could not be previewed.
    entry["requirements"] = core::to_json(
        core::model_requirements(descriptor.file_size_bytes, {a.required_bytes, a.required_source},
                                 planned.kv_cache_bytes, context.snapshot));
    entry["planned_context_length"] = core::json::opt(a.planned_context);
    entry["budget_bytes"] = core::json::opt(a.budget_now_bytes);
    entry["tier"] = core::json::opt(tier);
    return entry;
}

Json list_models(Call& call) {
    auto& app_state = call.state<state::AppState>();
    ListContext context;
    context.policy = storage::load_settings(*app_state.storage).memory_policy;
    const auto catalog = models::catalog::builtin_catalog();
    std::vector<store::InstalledModel> installed;
    // The Models view shows this text in place of the list; the folder can
    // be chosen again in Settings.
    if (auto problem = store::models_folder_problem(app_state.layout.models))
        throw core::CoreError::io("cannot list models: " + *problem);
    // The folder can still fail between the check above and this read; the rethrow gives both
    // cases the same opening words.
    try {
        installed = store::list_installed(app_state.layout.models);
    } catch (const core::CoreError& error) {
        throw core::CoreError::io("cannot list models: " + error.message());
    }
    auto& runtime = *app_state.runtime;
    // Loading supplies an id but no memory figure, so nothing counts as recoverable until the
    // server is ready. In the remaining states both stay empty and no entry is marked as loaded.
    std::visit(
        core::Overloaded{
            [&](const llama::runtime::status::Loading& s) { context.active_id = s.model_id; },
            [&](const llama::runtime::status::Ready& s) {
                context.active_id = s.model.model_id;
                context.resident_bytes = platform::process_resident_bytes(s.model.pid);
            },
            [](const auto&) {},
        },
        runtime.read_status());
    context.free_disk = platform::free_disk_bytes(app_state.layout.models.string());
    // Taken once and used for every entry, so all the models in one answer are judged against the
    // same memory figures.
    context.snapshot = runtime.read_snapshot();
    std::vector<core::ModelFacts> facts;
    facts.reserve(catalog.size());
    // The facts keep the catalogue's order, because the pick below is an index that is used on
    // both lists. Sorting or filtering one of them alone would recommend the wrong model.
    for (const auto& d : catalog) facts.push_back(facts_of(d));
    if (const auto pick = core::pick_recommended(facts, context.snapshot, context.policy))
        context.recommended_id = catalog[*pick].id;
    context.tiers = core::recommend_tiers(facts, context.snapshot, context.policy);

    // Returns a copy, or nothing when the model is not in the folder, which is how an entry learns
    // whether it is installed.
    auto installed_of = [&](const std::string& id) -> std::optional<store::InstalledModel> {
        for (const auto& m : installed)
            if (m.descriptor.id == id) return m;
        return std::nullopt;
    };
    Json out = Json::array();
    std::vector<std::string> listed;
    for (const auto& d : catalog) {
        out.push_back(model_entry(runtime, d, installed_of(d.id), true, context));
        listed.push_back(d.id);
    }
    // Models outside the catalogue, such as imported files, are added here. With from_catalog
    // false they are never recommended, downloadable or blocked.
    for (const auto& m : installed) {
        // Since the list grows in this loop too, an id found twice in the folder gives one entry,
        // the first.
        if (std::find(listed.begin(), listed.end(), m.descriptor.id) != listed.end()) continue;
        out.push_back(model_entry(runtime, m.descriptor, m, false, context));
        listed.push_back(m.descriptor.id);
    }
    return out;
}

}  // namespace

void register_model_commands(CommandRegistry& registry) {
    registry.add("verify_model", verify_model);
    registry.add("list_models", list_models);
    registry.add("list_installed_models", list_installed_models);
    registry.add("download_model", download_model);
    registry.add("cancel_download", cancel_download);
    registry.add("get_partial_download", get_partial_download);
    registry.add("discard_partial_download", discard_partial_download);
}

}  // namespace sorvanel::desktop::commands
