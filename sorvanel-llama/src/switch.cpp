/*
 * Replaces the model a runtime is serving with another one, and can say beforehand whether the
 * other would fit. Planning changes nothing: it reads status, memory snapshot and policy from the
 * Runtime, then compares the target's need with the budget as it is and as it would be after an
 * unload. Switching does not consult a plan. It returns early or refuses first, then unloads,
 * waits for the old process to end, stores a new memory snapshot and loads, and that order lets
 * the snapshot count the memory given back.
 */
#include "sorvanel/llama/switch.hpp"

// The switch holds no runtime lock of its own: the unload and the load each
// take the lifecycle lock for their own length, so between them another load
// or unload may run, and the plan is a moment's view read piece by piece.

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/platform/process_facts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace sorvanel::llama::runtime {
namespace {

namespace log = core::log;
using namespace std::chrono_literals;
using core::CoreError;
using core::ErrorKind;
using core::json::Json;

constexpr auto kReleasePoll = 25ms;
constexpr auto kReleaseLimit = 5s;

// An unknown need or an unknown budget counts as not fitting, so a missing figure can't pass for
// room. Equal figures fit: a need of 8 GiB against a budget of 8 GiB is true.
bool at_most(std::optional<std::uint64_t> need, std::optional<std::uint64_t> budget) {
    return need && budget && *need <= *budget;
}

// Waits until the stopped server's process is gone, so the next plan sees
// its memory free; a process that lingers is not waited for past the limit.
void wait_for_release(std::uint32_t pid) {
    // The steady clock keeps the limit at five seconds even if the system time is set meanwhile.
    // With a poll each 25 ms that is about 200 looks at most.
    const auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
    while (ownership::process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kReleasePoll);
}

}  // namespace

Json to_json(const SwitchPlan& plan) {
    Json out = Json::object();
    out["from_model_id"] = core::json::opt(plan.from_model_id);
    out["to_model_id"] = plan.to_model_id;
    out["recoverable_bytes"] = core::json::opt(plan.recoverable_bytes);
    out["requires_unload"] = plan.requires_unload;
    out["generations_in_flight"] = plan.generations_in_flight;
    out["required_bytes"] = core::json::opt(plan.required_bytes);
    out["budget_now_bytes"] = core::json::opt(plan.budget_now_bytes);
    out["budget_after_unload_bytes"] = core::json::opt(plan.budget_after_unload_bytes);
    out["fits_after_unload"] = plan.fits_after_unload;
    out["notes"] = plan.notes;
    return out;
}

// Gives nothing unless the state is Running with a model, since there is no server process to
// measure otherwise. The guard is held to the end, because the pointer into the state and the
// server handle behind it are valid only while the state can't change.
std::optional<std::uint64_t> backend_recoverable_bytes(Runtime& runtime) {
    auto guard = runtime.lock_state();
    const auto* running = std::get_if<state::Running>(&*guard);
    if (running == nullptr || !running->model) return std::nullopt;
    return platform::process_recoverable_bytes(running->model->server_handle->pid());
}

SwitchPlan plan_switch(Runtime& runtime, const std::string& model_id) {
    SwitchPlan plan;
    plan.to_model_id = model_id;
    const auto current = runtime.read_status();
    if (const auto* loading = std::get_if<status::Loading>(&current))
        plan.from_model_id = loading->model_id;
    if (const auto* ready = std::get_if<status::Ready>(&current))
        plan.from_model_id = ready->model.model_id;
    // A model that is still loading counts as the current one too, so replacing it also needs an
    // unload.
    plan.requires_unload = plan.from_model_id.has_value();
    plan.recoverable_bytes = backend_recoverable_bytes(runtime);
    const auto snapshot = runtime.read_snapshot();
    const auto policy = runtime.memory_policy();
    // An empty optional is unequal to any string, so an idle runtime doesn't get this note.
    if (plan.from_model_id == model_id) plan.notes.emplace_back("runtime.switch.already_loaded");

    try {
        // The preview is told of the recoverable bytes, so a model that fits only after the unload
        // still yields a figure. If it throws, the need stays empty, both comparisons below are
        // false and the plan ends with the note that it will not fit.
        plan.required_bytes =
            preview_plan(runtime, model_id, plan.recoverable_bytes).estimated_total_bytes;
    } catch (const CoreError&) {
        // Not installed, or refused even with the memory back: no figure.
    }
    // Both budgets use the same snapshot and policy, so they differ by the recoverable bytes
    // alone.
    plan.budget_now_bytes = core::memory_budget(snapshot, std::nullopt, policy).bytes;
    plan.budget_after_unload_bytes =
        core::memory_budget(snapshot, plan.recoverable_bytes, policy).bytes;
    const bool fits_now = at_most(plan.required_bytes, plan.budget_now_bytes);
    plan.fits_after_unload = at_most(plan.required_bytes, plan.budget_after_unload_bytes);

    if (plan.requires_unload) {
        plan.notes.emplace_back("runtime.switch.will_stop_current");
        // Example: a need of 6 GiB with 4 GiB now and 9 GiB after the unload gives this note; with
        // 7 GiB now it does not.
        if (plan.fits_after_unload && !fits_now)
            plan.notes.emplace_back("runtime.switch.needs_the_memory_back");
    }
    plan.generations_in_flight = runtime.generations_in_flight.load();
    if (plan.generations_in_flight > 0)
        plan.notes.emplace_back("runtime.switch.generation_in_flight");
    if (!plan.fits_after_unload) plan.notes.emplace_back("runtime.switch.will_not_fit");
    return plan;
}

LoadedModel switch_loaded_model(Runtime& runtime, const std::string& model_id,
                                InterruptGenerations interrupt, AcceptRisk accept_risk,
                                const SnapshotProvider& fresh_snapshot) {
    // A model that is already Ready is handed back before the generation check, so asking for it
    // again interrupts nothing and starts nothing.
    if (const auto current = runtime.read_status();
        const auto* ready = std::get_if<status::Ready>(&current)) {
        if (ready->model.model_id == model_id) return ready->model;
    }
    // The count is read once, so the message names the number that was tested. The refusal comes
    // before anything is stopped, which leaves the current model serving.
    const std::uint64_t streaming = runtime.generations_in_flight.load();
    if (streaming > 0 && interrupt == InterruptGenerations::No)
        throw CoreError(ErrorKind::Runtime,
                        fmt::format("{} generation(s) are still running; switching to {} would "
                                    "interrupt them",
                                    streaming, model_id));

    // Has to be read before the unload, since afterwards no running process is left to measure.
    // The figure serves the log line alone.
    const auto released = backend_recoverable_bytes(runtime);
    if (const auto pid = unload(runtime)) {
        wait_for_release(*pid);
        log::info(
            kLogTarget, "the previous model released its memory",
            {{"pid", *pid},
             log::Field::raw("released_bytes", released ? std::to_string(*released) : "null")});
    }
    // Taken after the wait, and also when nothing was unloaded, so the load starts from current
    // figures.
    runtime.replace_snapshot(fresh_snapshot());
    try {
        return load(runtime, model_id, accept_risk);
    } catch (const CoreError& e) {
        // The kind is kept so that callers can still tell the failures apart. The previous model
        // is not loaded again.
        throw CoreError(e.kind(), fmt::format("stopped the previous model but {} still would not "
                                              "load: {}",
                                              model_id, e.message()));
    }
}

}  // namespace sorvanel::llama::runtime
