#pragma once

// Bringing a model into service and taking it out again. Every operation that
// changes what runs holds the runtime's lifecycle lock for its whole length,
// so loads, unloads and restarts run one at a time; an unload raises the
// lifecycle counter before it waits for that lock, so a load under way sees
// the change at its next check and gives up instead of making it wait.

#include "sorvanel/llama/plan.hpp"
#include "sorvanel/llama/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace sorvanel::llama::runtime {

inline constexpr int kMaxStartAttempts = 4;

// The installed model with this id and its file. Throws NotFound "<id> is not
// installed", or what the store throws.
std::pair<models::store::InstalledModel, std::filesystem::path> find_installed_model(
    const Runtime& runtime, const std::string& model_id);

// What loading the model would mean now: the same planning as a load, with
// no checksum, no pressure check, no risk accepted and nothing started. An
// unreadable header is planned without its facts. `recoverable_bytes` plans
// for the moment after the running server is stopped. Throws NotFound or the
// planner's refusal. any thread
LoadPlan preview_plan(const Runtime& runtime, const std::string& model_id,
                      std::optional<std::uint64_t> recoverable_bytes = std::nullopt);

// The load itself; the caller holds the lifecycle lock. `start_value` is the
// lifecycle counter read before that lock was taken.
LoadedModel load_model(Runtime& runtime, const std::string& model_id, AcceptRisk accept_risk,
                       std::uint64_t start_value);

// Takes the lifecycle lock, remembers the model as selected and loads it;
// a failure is logged. any thread
LoadedModel load(Runtime& runtime, const std::string& model_id, AcceptRisk accept_risk);

// Stops the running server, if any; the pid of the server it stopped.
std::optional<std::uint32_t> unload(Runtime& runtime);
// The same without the lifecycle lock, for callers that hold it.
std::optional<std::uint32_t> unload_current(Runtime& runtime);

// The model in service, loading a remembered (dormant) one first.
LoadedModel ensure_loaded(Runtime& runtime);

// Unloads and loads again the model in service, loading or remembered.
LoadedModel restart(Runtime& runtime);

// At start-up: remember `model_id` for the first use, when nothing runs.
void set_dormant(Runtime& runtime, const std::string& model_id);

// Makes the runtime let go of `model_id` before its files are removed, then
// runs `while_released` with the lifecycle lock held, so no load can start
// the model again meanwhile. A load of it under way is stopped; a runtime
// that holds it (loading, ready or dormant), or any failed runtime, forgets
// its selection and ends idle. Throws what the unload throws; then
// `while_released` has not run. any thread
void release_model_and(Runtime& runtime, const std::string& model_id,
                       const std::function<void()>& while_released);

// The hardware monitor's pass: unloads a model left unused past the idle
// limit, leaving it dormant. Never waits for a lock held elsewhere.
std::optional<std::uint32_t> unload_if_idle(
    Runtime& runtime, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace sorvanel::llama::runtime
