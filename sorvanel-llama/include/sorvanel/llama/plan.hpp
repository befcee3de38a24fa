#pragma once

// The load planner: how one GGUF model is started on this machine. It chooses
// the context length, the KV-cache type, the layers placed on the GPU, the
// threads and batch sizes, and estimates the memory the loaded model takes,
// leaving a note key for every decision the user may wonder about. It is pure
// computation over the values handed in: no file, no process, no log, no lock,
// so every function here may run on any thread.
//
// A load runs plan_load → apply_overrides → plan_offload, and after a failed
// server start asks shrink_plan for the next smaller plan.

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/models/gguf.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::models::store {
struct InstalledModel;
}

namespace sorvanel::llama::runtime {

// Memory the server needs beyond weights and cache (320 MiB); part of every
// memory figure of a plan.
inline constexpr std::uint64_t kPlanReserveBytes = 335'544'320;
inline constexpr std::uint32_t kMinimumContext = 512;
inline constexpr std::uint32_t kContextGranularity = 256;
// The context limit when neither the header nor the model record gives one.
inline constexpr std::uint32_t kFallbackContextLimit = 2048;
// "All layers" for a GPU that takes the whole model when the layer count is
// unknown.
inline constexpr std::uint32_t kAllLayers = 65535;
// The accelerator keeps at least this much (or an eighth of its memory) for
// itself.
inline constexpr std::uint64_t kAcceleratorReserveFloor = 1'073'741'824;
inline constexpr std::uint32_t kMaxThreads = 256;

enum class KvCacheType { F16, Q8_0 };
std::string_view kv_cache_type_word(KvCacheType type);  // "f16", "q8_0"

// Whether the user asked to load despite the memory budget.
enum class AcceptRisk : bool { No, Yes };

// One plan for one server start. Every operation takes a plan and returns a
// new one.
struct LoadPlan {
    std::optional<std::uint64_t> model_bytes;  // the model file's size, when the record knows it
    std::uint64_t fixed_state_bytes = 0;       // model state that does not grow with the context
    std::optional<std::uint64_t> kv_bytes_per_token;  // for the chosen cache type
    KvCacheType kv_cache_type = KvCacheType::F16;
    // context_length × kv_bytes_per_token + fixed_state_bytes; absent exactly
    // when kv_bytes_per_token is.
    std::optional<std::uint64_t> kv_cache_bytes;
    std::optional<std::uint64_t> memory_budget_bytes;
    std::uint64_t estimated_total_bytes = 0;
    std::uint32_t target_context = 0;              // the profile's target within the model's limit
    std::optional<std::uint32_t> fitting_context;  // the largest context the budget holds
    std::uint32_t context_length = 0;              // what the server is started with
    std::optional<std::uint32_t> total_layers;     // block count + 1
    std::uint32_t gpu_layers = 0;                  // 0 none, kAllLayers all when unknown
    std::uint32_t threads = 1;
    std::uint32_t batch_size = 0;
    std::uint32_t ubatch_size = 0;
    bool flash_attention = true;
    bool unified_memory = false;
    core::PerformanceProfile profile = core::PerformanceProfile::Balanced;
    core::AcceleratorKind accelerator = core::AcceleratorKind::Cpu;
    // Translation keys in the order added: the memory budget's own
    // "hardware.budget." reasons first, then "runtime.note." keys.
    std::vector<std::string> notes;
    // Planned server options this server build does not accept; filled by the
    // server start, empty from the planner.
    std::vector<std::string> skipped_options;

    bool operator==(const LoadPlan&) const = default;
};

// The first plan for `model`. `facts` is absent when the header was not read.
// Throws CoreError (InsufficientMemory) when the model needs more than the
// budget, or the budget cannot hold the minimum context, unless the risk is
// accepted. `recoverable_bytes` is memory that stopping the running server
// would give back; only the switch preview, which plans for the moment after
// that stop, passes it.
LoadPlan plan_load(const models::store::InstalledModel& model,
                   const std::optional<models::gguf::GgufFacts>& facts,
                   const core::HardwareProfile& machine, core::PerformanceProfile profile,
                   core::MemoryPolicy policy, AcceptRisk accept_risk,
                   std::optional<std::uint64_t> recoverable_bytes = std::nullopt);

// The user's context-length and threads overrides. Never fails.
LoadPlan apply_overrides(LoadPlan plan, std::optional<std::uint32_t> context_override,
                         std::optional<std::uint32_t> threads_override);

// Which thread count the server was started with, and why: the plan's own,
// the plan's capped by the processors idle at load, or the user's setting.
enum class ThreadsBasis { Plan, IdleProcessors, Setting };
std::string_view threads_basis_word(ThreadsBasis basis);  // "plan", "idle_processors", "setting"

// The plan's thread count capped by the processors found idle just before the
// start (rounded to the nearest whole one), never below 1 and never above
// what the plan asked. Never fails.
std::uint32_t cap_threads(std::uint32_t planned, double idle_processors);

// Lowers the GPU layers to what the accelerator's memory (or, on a
// unified-memory machine, the budget) holds. Never fails.
LoadPlan plan_offload(LoadPlan plan, std::optional<std::uint64_t> accelerator_memory);

// The next smaller plan after a failed start: half the context down to the
// minimum, then no GPU; none when nothing is left to give up.
std::optional<LoadPlan> shrink_plan(const LoadPlan& plan);

// The lower-cased variant name: "cpu", "metal", "cuda", "vulkan", "directml".
// Records and events use core::accelerator_word ("direct_ml") instead.
std::string_view accelerator_variant_word(core::AcceleratorKind kind);

// What the plan preview shows of a plan: {"context_length", "gpu_layers",
// "threads", "accelerator", "kv_cache_bytes", "memory_budget_bytes",
// "estimated_total_bytes", "notes"}, absent figures as null.
core::json::Json load_plan_preview_json(const LoadPlan& plan);

// The memory a plan's model needs at `context` tokens and at the minimum
// context, as the fit rules weigh it: file, fixed state, reserve and cache.
// Absent when the record does not know the file's size.
struct PlannedNeed {
    std::uint64_t at_context = 0;
    std::uint64_t at_minimum = 0;
};
std::optional<PlannedNeed> planned_need(const LoadPlan& plan, std::uint32_t context);

}  // namespace sorvanel::llama::runtime
