#pragma once

// Replacing the running model with another: a read-only look ahead that the
// interface shows before it offers the switch, and the switch itself, which
// unloads, waits briefly until the old server's memory is back, refreshes
// the machine snapshot and loads the new model.

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/llama/plan.hpp"
#include "sorvanel/llama/runtime.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::llama::runtime {

// Whether a switch may cut off answers that are still streaming.
enum class InterruptGenerations : bool { No, Yes };

struct SwitchPlan {
    std::optional<std::string> from_model_id;  // the loading or ready model
    std::string to_model_id;
    std::optional<std::uint64_t> recoverable_bytes;
    bool requires_unload = false;
    std::uint64_t generations_in_flight = 0;
    std::optional<std::uint64_t> required_bytes;
    std::optional<std::uint64_t> budget_now_bytes;
    std::optional<std::uint64_t> budget_after_unload_bytes;
    bool fits_after_unload = false;
    std::vector<std::string> notes;  // "runtime.switch.…"

    bool operator==(const SwitchPlan&) const = default;
};

// The ten keys in declared order, absent figures as null.
core::json::Json to_json(const SwitchPlan& plan);

// The memory that stopping the running server gives back (its anonymous and
// shared resident pages); none when nothing runs or it cannot be read.
// any thread
std::optional<std::uint64_t> backend_recoverable_bytes(Runtime& runtime);

// What a switch to `model_id` would mean right now. Never fails and changes
// nothing; takes no lifecycle or generation lock. The requested model is
// planned against the budget as it will be once the running model's memory
// is back, so a model that fits only after the unload is told so instead of
// being refused. any thread
SwitchPlan plan_switch(Runtime& runtime, const std::string& model_id);

using SnapshotProvider = std::function<core::HardwareProfile()>;

// Unloads the running model, waits (25 ms polls, at most 5 s) until its
// process is gone, plans with a fresh snapshot and loads `model_id`. Refuses
// with Runtime "<n> generation(s) are still running; …" unless told to
// interrupt them. A load that fails after the unload keeps its kind, with
// the message "stopped the previous model but <id> still would not load:
// <cause>". any thread
LoadedModel switch_loaded_model(Runtime& runtime, const std::string& model_id,
                                InterruptGenerations interrupt, AcceptRisk accept_risk,
                                const SnapshotProvider& fresh_snapshot);

}  // namespace sorvanel::llama::runtime
