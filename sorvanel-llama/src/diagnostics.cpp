/*
 * Reads facts about the running model and its server process out of the shared runtime state, as a
 * struct, as JSON, or as single values. Each reader takes the state lock, asks one helper for a
 * usable model and keeps the lock until its result is built. Having no model is an ordinary
 * outcome, answered with empty fields or nullopt.
 */
#include "sorvanel/llama/diagnostics.hpp"

#include "sorvanel/platform/process_facts.hpp"

#include <variant>

namespace sorvanel::llama::runtime {
namespace {

// Null unless the state is Running and both the model and its server handle are set, so callers
// dereference the handle unchecked. The pointer is borrowed from the state: use it only while the
// lock is held.
const RunningModel* running_model(RuntimeState& state) {
    const auto* running = std::get_if<state::Running>(&state);
    return running != nullptr && running->model && running->model->server_handle
               ? running->model.get()
               : nullptr;
}

}  // namespace

core::json::Json to_json(const RuntimeDiagnostics& d) {
    using core::json::opt;
    core::json::Json out = core::json::Json::object();
    out["backend_version"] = opt(d.backend_version);
    out["backend_path"] = opt(d.backend_path);
    out["port"] = opt(d.port);
    out["pid"] = opt(d.pid);
    out["resident_bytes"] = opt(d.resident_bytes);
    out["context_length"] = opt(d.context_length);
    out["gpu_layers"] = opt(d.gpu_layers);
    out["threads"] = opt(d.threads);
    out["kv_cache_bytes"] = opt(d.kv_cache_bytes);
    out["plan_notes"] = d.plan_notes;
    out["log_tail"] = d.log_tail;
    return out;
}

std::optional<std::uint64_t> backend_resident_bytes(Runtime& runtime) {
    auto guard = runtime.lock_state();
    const RunningModel* model = running_model(*guard);
    if (model == nullptr) return std::nullopt;
    return platform::process_resident_bytes(model->server_handle->pid());
}

RuntimeDiagnostics diagnostics(Runtime& runtime) {
    RuntimeDiagnostics out;
    if (const auto backend = runtime.backend()) {
        out.backend_version = backend->version;
        out.backend_path = backend->path;
    }
    auto guard = runtime.lock_state();
    const RunningModel* model = running_model(*guard);
    // The backend's version and path are already filled in, so they are reported even with no
    // model running.
    if (model == nullptr) return out;
    const LoadedModel& loaded = model->loaded;
    const server::RunningBackend& server = *model->server_handle;
    out.port = loaded.port;
    out.pid = loaded.pid;
    out.context_length = loaded.context_length;
    out.gpu_layers = loaded.gpu_layers;
    out.threads = loaded.threads;
    out.resident_bytes = platform::process_resident_bytes(server.pid());
    out.kv_cache_bytes = server.plan().kv_cache_bytes;
    out.plan_notes = server.plan().notes;
    // Without captured output the log tail keeps its default.
    if (server.output()) out.log_tail = server.output()->lines();
    return out;
}

std::optional<LoadPlan> loaded_config(Runtime& runtime) {
    auto guard = runtime.lock_state();
    const RunningModel* model = running_model(*guard);
    if (model == nullptr) return std::nullopt;
    // The plan is copied into the result before the guard releases the lock.
    return model->server_handle->plan();
}

}  // namespace sorvanel::llama::runtime
