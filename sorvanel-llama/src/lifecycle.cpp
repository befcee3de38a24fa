/*
 * Moves the runtime between idle, dormant, loading, running and failed, and starts or stops the
 * inference server on the way. A load finds the model, reads its header, checks its digest, plans
 * memory and threads, stops the old server, then starts the new one with ever smaller plans until
 * one holds. Loads and unloads run under the lifecycle lock, which `load_model` and
 * `unload_current` expect their caller to hold already. A load also carries the lifecycle
 * counter's value from before it waited for that lock; once the counter differs, the load gives
 * up.
 */
#include "sorvanel/llama/lifecycle.hpp"

// The state lock is held only to copy or swap the state: a server start, a
// stop, the digest and the /props query all run with it released, and a
// server being let go is moved out of the state and dropped after unlocking.

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/core/untrusted.hpp"
#include "sorvanel/llama/server.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/gguf.hpp"

#include <fmt/format.h>

namespace sorvanel::llama::runtime {
namespace {

namespace log = core::log;
using core::CoreError;
using core::ErrorKind;

// The error for a load whose lifecycle counter has moved, so that a stop is told apart from a
// server that failed to start.
CoreError loading_stopped() { return CoreError(ErrorKind::Runtime, "model loading was stopped"); }

// The result goes into raw log fields, where an absent value shows as null and cannot be mistaken
// for a real zero.
std::string optional_number(std::optional<std::uint64_t> value) {
    return value ? std::to_string(*value) : "null";
}

// Replaces the whole state. Both callers hold the lifecycle lock and have already put Loading
// there, so no running server is overwritten.
void set_failed(Runtime& runtime, const CoreError& error) {
    *runtime.lock_state() = state::Failed{std::string(core::error_code(error)), error.display()};
}

// A folder of ours the server takes as its configuration home, so a user's
// own llama.cpp config.ini never reaches it.
std::filesystem::path server_config_home(const Runtime& runtime) {
    return runtime.model_store()->folder() / ".llama-config";
}

// The planning steps a load and a preview share: the plan, the user's
// overrides, then the accelerator's limit.
LoadPlan plan_with_settings(const Runtime& runtime, const models::store::InstalledModel& installed,
                            const std::optional<models::gguf::GgufFacts>& facts,
                            const core::HardwareProfile& snapshot, AcceptRisk accept_risk,
                            std::optional<std::uint64_t> recoverable_bytes = std::nullopt) {
    const auto overrides = runtime.read_overrides();
    LoadPlan plan = plan_load(installed, facts, snapshot, runtime.profile(),
                              runtime.memory_policy(), accept_risk, recoverable_bytes);
    // Applied before the offload step, so `plan_offload` works on the context length and threads
    // the user chose and not on the planner's own.
    plan = apply_overrides(std::move(plan), overrides.context_length, overrides.threads);
    const auto capabilities = runtime.clone_capabilities();
    return plan_offload(std::move(plan),
                        capabilities ? capabilities->accelerator_memory : std::nullopt);
}

// Caps the plan's threads by the processors idle now, after the previous
// server has stopped and just before the new one starts, unless the user set
// the count. The server's threads wait for each other at every step, so more
// threads than free processors make every token wait for the busiest core.
ThreadsBasis choose_threads(const Runtime& runtime, LoadPlan& plan) {
    // Kept apart because `plan.threads` may be lowered below, and the log shows both numbers.
    const std::uint32_t planned = plan.threads;
    if (runtime.read_overrides().threads) {
        log::info(
            kLogTarget, "threads for the backend",
            {{"threads", plan.threads}, {"basis", threads_basis_word(ThreadsBasis::Setting)}});
        return ThreadsBasis::Setting;
    }
    const auto idle = runtime.sample_idle_processors();
    ThreadsBasis basis = ThreadsBasis::Plan;
    if (idle) {
        // With 8 planned threads and a cap of 5, the plan drops to 5 and the basis becomes
        // IdleProcessors. A cap of 8 or more changes nothing, and neither does a missing idle
        // sample, so this step can only lower the count.
        const std::uint32_t capped = cap_threads(planned, *idle);
        if (capped < planned) {
            plan.threads = capped;
            basis = ThreadsBasis::IdleProcessors;
        }
    }
    log::info(kLogTarget, "threads for the backend",
              {{"threads", plan.threads},
               {"planned", planned},
               log::Field::raw("idle_processors", idle ? fmt::format("{:.1f}", *idle) : "null"),
               {"basis", threads_basis_word(basis)}});
    return basis;
}

// The texts outside text must not carry into a prompt for this model. A
// vocabulary that cannot be read leaves the common markers alone in force.
std::shared_ptr<const core::untrusted::SpecialTexts> model_special_texts(
    const std::filesystem::path& model_path) {
    try {
        return std::make_shared<const core::untrusted::SpecialTexts>(
            models::gguf::read_special_token_texts(model_path.string()));
    } catch (const CoreError& error) {
        log::warn(kLogTarget, "the model's special tokens could not be read",
                  {{"error", std::string(error.what())}});
        return std::make_shared<const core::untrusted::SpecialTexts>();
    }
}

}  // namespace

// Plans as a load would, but takes no lifecycle lock, starts nothing and leaves the state alone.
// Risk is not accepted here, and the caller may pass bytes for the planner to count as
// recoverable.
LoadPlan preview_plan(const Runtime& runtime, const std::string& model_id,
                      std::optional<std::uint64_t> recoverable_bytes) {
    const auto [installed, model_path] = find_installed_model(runtime, model_id);
    std::optional<models::gguf::GgufFacts> facts;
    try {
        facts = models::gguf::read_gguf_header(model_path.string());
    } catch (const CoreError&) {
        // The planner works from the installed record alone then.
    }
    return plan_with_settings(runtime, installed, facts, runtime.read_snapshot(), AcceptRisk::No,
                              recoverable_bytes);
}

// Compares descriptor ids one by one and returns a copy of the first match, which stays valid for
// the caller whatever the store does later. An id that matches nothing throws NotFound, so callers
// need no empty case.
std::pair<models::store::InstalledModel, std::filesystem::path> find_installed_model(
    const Runtime& runtime, const std::string& model_id) {
    const auto& store = *runtime.model_store();
    for (auto& model : store.installed()) {
        if (model.descriptor.id == model_id) return {model, store.model_file(model_id)};
    }
    throw CoreError(ErrorKind::NotFound, fmt::format("{} is not installed", model_id));
}

// The caller holds the lifecycle lock and passes the counter value it read before asking for that
// lock. Everything that can be checked without a new server (backend, file, header, digest, memory
// pressure) comes first, so a load refused there leaves a running model untouched.
LoadedModel load_model(Runtime& runtime, const std::string& model_id, AcceptRisk accept_risk,
                       std::uint64_t start_value) {
    const auto changed = [&] { return runtime.lifecycle_counter.load() != start_value; };
    // The wait for the lifecycle lock may have been long; a stop asked for in the meantime wins
    // before any work is done.
    if (changed()) throw loading_stopped();
    if (const auto status = runtime.read_status();
        const auto* ready = std::get_if<status::Ready>(&status)) {
        // The same model is already being served, so its record is returned without a restart.
        // `accept_risk` plays no part then.
        if (ready->model.model_id == model_id) return ready->model;
    }
    const auto backend = runtime.backend();
    if (!backend)
        throw CoreError(ErrorKind::Unsupported,
                        "inference backend unavailable; check installed files, dependencies and "
                        "security software history");
    const auto [installed, model_path] = find_installed_model(runtime, model_id);
    // Unlike in a preview, an unreadable header ends the load here.
    const auto facts = models::gguf::read_gguf_header(model_path.string());
    const auto special_texts = model_special_texts(model_path);
    core::ThinkingMode thinking = installed.descriptor.profile.thinking;
    // The installed record's mode has precedence; the chat template is consulted only when the
    // record says Unknown.
    if (thinking == core::ThinkingMode::Unknown)
        thinking = core::thinking_mode_of_template(facts.chat_template);

    if (const auto& expected = installed.descriptor.sha256) {
        // A stop, switch or exit must not wait for a whole multi-gigabyte hash.
        const auto digest = models::download::sha256_file_unless(model_path, changed);
        // No digest means the hashing was cut short by `changed`, not that the file is wrong.
        if (!digest) throw loading_stopped();
        // Only the recorded digest is lowercased, so one stored as "AB12" still matches a computed
        // "ab12".
        if (core::text::ascii_lower(*expected) != *digest)
            throw CoreError(ErrorKind::InvalidInput,
                            "model checksum mismatch; verify or replace the weights in Models");
    }

    // One snapshot serves both the plan and the pressure check below, so the two judge the same
    // moment.
    const auto snapshot = runtime.read_snapshot();
    LoadPlan plan = plan_with_settings(runtime, installed, facts, snapshot, accept_risk);
    if (accept_risk == AcceptRisk::Yes) {
        log::warn(kLogTarget, "loading a model the budget advises against, at the user's request",
                  {{"model", model_id},
                   {"gpu_layers", plan.gpu_layers},
                   log::Field::raw("total_layers", optional_number(plan.total_layers)),
                   {"estimated_bytes", plan.estimated_total_bytes},
                   log::Field::raw("budget_bytes", optional_number(plan.memory_budget_bytes))});
    }
    // Holds even with AcceptRisk::Yes: the user can overrule the budget, but not critical memory
    // pressure.
    if (snapshot.memory_pressure == core::MemoryPressure::Critical)
        throw CoreError(ErrorKind::InsufficientMemory,
                        fmt::format("this machine is under critical memory pressure; close "
                                    "something before loading {}",
                                    model_id));

    // From here the previous model is gone, and a failed start cannot bring it back. Loading is
    // set after this call because `unload_current` leaves the state Idle and would wipe it out.
    unload_current(runtime);
    *runtime.lock_state() = state::Loading{model_id};
    const ThreadsBasis threads_basis = choose_threads(runtime, plan);

    std::optional<CoreError> last_error;
    std::unique_ptr<server::RunningBackend> started;
    // Each failed attempt hands its plan to `shrink_plan`, and the next attempt uses the result.
    // The loop ends when a server starts, when no smaller plan exists, or after
    // `kMaxStartAttempts`.
    for (int attempt = 1; attempt <= kMaxStartAttempts; ++attempt) {
        server::StartRequest request;
        request.backend = *backend;
        // When the backend's capabilities are not known, the permissive set stands in, so the
        // start is still tried.
        request.capabilities =
            runtime.clone_capabilities().value_or(capabilities::permissive_options());
        request.model_path = model_path.string();
        request.model_id = model_id;
        request.plan = plan;
        // Gives the start the live counter and the value it should still have, so a stop can be
        // noticed while the server is coming up.
        request.ticket = {&runtime.lifecycle_counter, start_value};
        request.config_home = server_config_home(runtime);
        try {
            started = server::start_server(request);
            break;
        } catch (const CoreError& e) {
            // A start that failed because of a stop must not be retried with a smaller plan. No
            // Failed state is set either: an `unload` that moved the counter is waiting for the
            // lifecycle lock and empties the state once it gets it.
            if (changed()) throw;
            log::warn(kLogTarget, "the backend would not start; trying a smaller plan",
                      {{"attempt", attempt},
                       {"error", e.display()},
                       {"context", plan.context_length},
                       {"gpu_layers", plan.gpu_layers}});
            last_error = e;
        }
        auto smaller = shrink_plan(plan);
        if (!smaller) break;
        plan = std::move(*smaller);
    }
    if (!started) {
        // The error reported is that of the last attempt, the one with the smallest plan; earlier
        // ones are only in the log.
        const CoreError error = last_error.value_or(
            CoreError(ErrorKind::Runtime, fmt::format("{} could not be loaded", model_id)));
        set_failed(runtime, error);
        throw error;
    }
    // A stop can arrive just as the server comes up. The server is not in the state yet, so
    // `unload_current` could not find it, and it has to be stopped here.
    if (changed()) {
        server::stop_server(std::move(started));
        throw loading_stopped();
    }

    std::optional<std::uint32_t> served_context;
    try {
        served_context = server::props_context(server::read_props(*started));
    } catch (const CoreError&) {
        // The plan's context stands in for an answer the server did not give.
    }
    // The server's own figure wins: if 8192 was planned and the server reports 4096, the loaded
    // model is recorded with 4096.
    const std::uint32_t context = served_context.value_or(plan.context_length);
    if (context != plan.context_length)
        log::info(kLogTarget, "the backend allocated a different context than planned",
                  {{"asked", plan.context_length}, {"got", context}});

    LoadedModel loaded;
    loaded.model_id = model_id;
    loaded.backend = backend->version;
    loaded.accelerator = plan.accelerator;
    loaded.context_length = context;
    loaded.gpu_layers = plan.gpu_layers;
    loaded.threads = plan.threads;
    loaded.threads_basis = threads_basis;
    loaded.port = started->port();
    loaded.pid = started->pid();
    loaded.loaded_at = core::unix_now();
    loaded.load_ms = started->load_ms();
    loaded.thinking = thinking;

    auto running = std::make_unique<RunningModel>();
    // `started` is empty after this move, which is why the port, process id and load time were
    // copied out above.
    running->server_handle = std::move(started);
    running->loaded = loaded;
    running->model_profile = installed.descriptor.profile;
    // Put in force before Running becomes visible, so whoever sees the new model as ready finds
    // its marker texts in place and not the previous model's.
    core::untrusted::set_model_texts(special_texts);
    *runtime.lock_state() = state::Running{std::move(running)};
    // Restarts the idle time, so that a long load does not count towards the idle limit.
    runtime.touch_activity();
    return loaded;
}

// Reads the counter before waiting for the lock. An `unload` that comes while this call queues
// therefore cancels it, even though no loading has begun.
LoadedModel load(Runtime& runtime, const std::string& model_id, AcceptRisk accept_risk) {
    const std::uint64_t start_value = runtime.lifecycle_counter.load();
    const auto lifecycle = runtime.lock_lifecycle();
    // Set before the attempt and kept when it fails, which lets `restart` find the model to retry
    // from a Failed state.
    runtime.set_selected_model(model_id);
    try {
        return load_model(runtime, model_id, accept_risk, start_value);
    } catch (const CoreError& e) {
        log::warn(kLogTarget, "the model was not loaded",
                  {{"model", model_id},
                   {"code", core::error_code(e)},
                   {"risk_accepted", accept_risk == AcceptRisk::Yes},
                   {"error", e.display()}});
        throw;
    }
}

// Raises the counter before asking for the lock, so a load that holds it gives up early. A load
// begun at 7 sees 8 at its next check and throws. Returns the stopped server's process id, or
// nothing when none was running.
std::optional<std::uint32_t> unload(Runtime& runtime) {
    ++runtime.lifecycle_counter;
    const auto lifecycle = runtime.lock_lifecycle();
    runtime.set_selected_model(std::nullopt);
    return unload_current(runtime);
}

// Needs the lifecycle lock held by the caller. Whatever the state was, Idle replaces it, so a
// Dormant or Failed entry is discarded too. The old state is swapped into a local, and the server
// is stopped from there with the state lock free.
std::optional<std::uint32_t> unload_current(Runtime& runtime) {
    RuntimeState previous = state::Idle{};
    {
        auto guard = runtime.lock_state();
        std::swap(*guard, previous);
    }
    auto* running = std::get_if<state::Running>(&previous);
    if (running == nullptr || !running->model) return std::nullopt;
    // Read before the handle is moved away on the next line.
    const std::uint32_t pid = running->model->server_handle->pid();
    server::stop_server(std::move(running->model->server_handle));
    return pid;
}

// Wakes a Dormant model on demand. Callers that arrive together queue on the lifecycle lock; the
// first one loads, and those after it find Ready and get the same record.
LoadedModel ensure_loaded(Runtime& runtime) {
    const std::uint64_t start_value = runtime.lifecycle_counter.load();
    const auto lifecycle = runtime.lock_lifecycle();
    if (runtime.lifecycle_counter.load() != start_value) throw loading_stopped();
    const auto current = runtime.read_status();
    if (std::holds_alternative<status::NotConfigured>(current))
        throw CoreError(ErrorKind::Runtime,
                        "inference backend unavailable; check installation and security software "
                        "quarantine");
    if (const auto* ready = std::get_if<status::Ready>(&current)) return ready->model;
    // A failure is not retried on its own: the stored message is thrown again until a load,
    // restart or unload changes the state.
    if (const auto* failed = std::get_if<status::Failed>(&current))
        throw CoreError(ErrorKind::Runtime, failed->message);
    const auto* dormant = std::get_if<status::Dormant>(&current);
    if (dormant == nullptr)
        throw CoreError(ErrorKind::Runtime, "no model is loaded; choose one in Models");

    // Loading is shown from here on, ahead of the digest and planning, whereas `load_model` itself
    // sets it only after them.
    const std::string model_id = dormant->model_id;
    *runtime.lock_state() = state::Loading{model_id};
    try {
        // A load nobody confirmed is refused when no memory budget can be worked out. The manual
        // `load` has no such check.
        const auto budget =
            core::memory_budget(runtime.read_snapshot(), std::nullopt, runtime.memory_policy());
        if (!budget.bytes)
            throw CoreError(ErrorKind::Unsupported,
                            "available memory is unknown; load the model manually in Models");
        return load_model(runtime, model_id, AcceptRisk::No, start_value);
    } catch (const CoreError& e) {
        // After a stop, the error is only passed on, since recording Failed would present the
        // user's own stop as a fault.
        if (runtime.lifecycle_counter.load() == start_value) {
            log::warn(kLogTarget, "model recovery failed",
                      {{"code", core::error_code(e)}, {"model", model_id}});
            set_failed(runtime, e);
        }
        throw;
    }
}

// Takes the model id under the state lock and releases it before `unload`, which needs that lock
// itself.
LoadedModel restart(Runtime& runtime) {
    std::string model_id;
    {
        auto guard = runtime.lock_state();
        if (std::holds_alternative<state::Idle>(*guard))
            throw CoreError(ErrorKind::Runtime, "there is no model loaded to restart");
        if (const auto* dormant = std::get_if<state::Dormant>(&*guard))
            model_id = dormant->model_id;
        if (const auto* loading = std::get_if<state::Loading>(&*guard))
            model_id = loading->model_id;
        if (const auto* running = std::get_if<state::Running>(&*guard))
            model_id = running->model->loaded.model_id;
    }
    if (model_id.empty()) {
        // Failed: retry what the user chose, not what failed to start.
        const auto selected = runtime.selected_model();
        if (!selected) throw CoreError(ErrorKind::Runtime, "no model selected to retry");
        model_id = *selected;
    }
    // Clears the state and the selection, so the id had to be taken first; `load` then selects it
    // again.
    unload(runtime);
    // An earlier acceptance of risk is not carried over, so the model is planned as an ordinary
    // load.
    return load(runtime, model_id, AcceptRisk::No);
}

// Notes a model for `ensure_loaded` to start later; nothing is started now. Any state but Idle
// wins, so a model already loading, running or failed is not displaced.
void set_dormant(Runtime& runtime, const std::string& model_id) {
    const auto lifecycle = runtime.lock_lifecycle();
    auto guard = runtime.lock_state();
    if (!std::holds_alternative<state::Idle>(*guard)) return;
    runtime.set_selected_model(model_id);
    *guard = state::Dormant{model_id};
}

// Lets go of the model if it is in use, then runs the callback with the lifecycle lock still held,
// so no `load` can begin until it returns. The callback runs even when the model was not loaded,
// and must not call functions here that take the same lock.
void release_model_and(Runtime& runtime, const std::string& model_id,
                       const std::function<void()>& while_released) {
    const auto current = runtime.read_status();
    const auto* loading = std::get_if<status::Loading>(&current);
    const auto* ready = std::get_if<status::Ready>(&current);
    // Raised before the lifecycle lock is requested, so a load of this model
    // that holds the lock gives up instead of making us wait for it.
    if ((loading != nullptr && loading->model_id == model_id) ||
        (ready != nullptr && ready->model.model_id == model_id))
        ++runtime.lifecycle_counter;

    const auto lifecycle = runtime.lock_lifecycle();
    bool let_go = false;
    {
        auto guard = runtime.lock_state();
        // Looked at afresh, because the state may have changed during the wait for the lock.
        // Failed names no model, so it is let go whichever id was given.
        std::visit(core::Overloaded{
                       [&](const state::Idle&) { let_go = false; },
                       [&](const state::Dormant& s) { let_go = s.model_id == model_id; },
                       [&](const state::Loading& s) { let_go = s.model_id == model_id; },
                       [&](const state::Running& s) {
                           let_go = s.model && s.model->loaded.model_id == model_id;
                       },
                       [&](const state::Failed&) { let_go = true; },
                   },
                   *guard);
    }
    if (let_go) {
        runtime.set_selected_model(std::nullopt);
        unload_current(runtime);
    }
    while_released();
}

// Stops a server unused for the idle limit and leaves its model Dormant. Locks are only tried, so
// the caller never waits behind a generation or a load; a busy generation lock throws, and the
// other refusals return nothing.
std::optional<std::uint32_t> unload_if_idle(Runtime& runtime,
                                            std::chrono::steady_clock::time_point now) {
    const auto limit = runtime.idle_limit();
    if (!limit || runtime.generations_in_flight.load() != 0) return std::nullopt;
    if (!std::holds_alternative<status::Ready>(runtime.read_status())) return std::nullopt;
    const auto limit_seconds = std::chrono::seconds(std::int64_t{*limit} * 60);
    // The limit is in minutes: 15 gives 900 seconds, so 899 idle seconds are too few and 900 are
    // enough. Each call reads the last activity again, which lets the second check below notice
    // use that began after the first.
    const auto idle_long_enough = [&] { return now - runtime.last_activity() >= limit_seconds; };
    if (!idle_long_enough()) return std::nullopt;

    std::unique_lock generation(runtime.generation_lock(), std::try_to_lock);
    if (!generation.owns_lock()) throw CoreError(ErrorKind::Runtime, "a generation is in flight");
    // Asked again under the generation lock, since a generation may have been counted in after the
    // first look.
    if (runtime.generations_in_flight.load() != 0) return std::nullopt;
    std::unique_lock lifecycle(runtime.lifecycle_lock(), std::try_to_lock);
    if (!lifecycle.owns_lock() || !idle_long_enough()) return std::nullopt;

    // The id must be read before `unload_current` empties the state.
    std::optional<std::string> model_id;
    const auto current = runtime.read_status();
    if (const auto* ready = std::get_if<status::Ready>(&current)) model_id = ready->model.model_id;
    if (const auto* loading = std::get_if<status::Loading>(&current)) model_id = loading->model_id;
    log::info(kLogTarget, "unloading the model after idling", {{"minutes", *limit}});
    const auto pid = unload_current(runtime);
    // Dormant instead of Idle, with the selection kept, so `ensure_loaded` can bring the model
    // back at the next need.
    if (model_id) *runtime.lock_state() = state::Dormant{*model_id};
    return pid;
}

}  // namespace sorvanel::llama::runtime
