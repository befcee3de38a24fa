#include "sorvanel/llama/plan.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/models/gguf_estimate.hpp"
#include "sorvanel/models/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

// The layer count, the KV width and the context limit come from a model
// file's header, which anyone can write. Every sum and product here therefore
// saturates at the type's largest value instead of wrapping: an absurd header
// must make a model look huge (and be refused or kept off the GPU), never
// small.
//
// plan_load runs as a row of stages, each adding its notes in turn: the model
// must fit the budget, the KV-cache type is chosen, then the context, the
// plan is sized for that context, the layers are placed and the run is tuned.
// Whatever changes the context afterwards (an override, a smaller retry)
// resizes the plan through the same function as the first plan.

namespace sorvanel::llama::runtime {
namespace {

using core::AcceleratorKind;
using core::PerformanceProfile;
using core::saturating_add;
using core::saturating_mul;
using core::saturating_sub;
using core::truncate_to_u64;

// Contexts of 256 tokens or more are whole multiples of 256; smaller values
// stay as they are so that the minimum-context check still sees them.
std::uint32_t round_context(std::uint32_t tokens) {
    return tokens >= kContextGranularity ? tokens / kContextGranularity * kContextGranularity
                                         : tokens;
}

struct ProfileFigures {
    std::uint32_t context_target;
    double kv_divisor;
    float thread_factor;
    std::uint32_t batch_size;
    std::uint32_t ubatch_size;
};

ProfileFigures figures_of(PerformanceProfile profile) {
    switch (profile) {
        case PerformanceProfile::Eco:
            return {2048, 2.0, 0.5f, 256, 64};
        case PerformanceProfile::Balanced:
            return {4096, 1.0, 1.0f, 512, 128};
        case PerformanceProfile::Performance:
            return {8192, 1.0, 1.0f, 1024, 256};
    }
    return {4096, 1.0, 1.0f, 512, 128};
}

AcceleratorKind choose_accelerator(const std::vector<AcceleratorKind>& offered) {
    for (AcceleratorKind kind : {AcceleratorKind::Metal, AcceleratorKind::Cuda,
                                 AcceleratorKind::Vulkan, AcceleratorKind::DirectMl}) {
        if (std::find(offered.begin(), offered.end(), kind) != offered.end()) return kind;
    }
    return AcceleratorKind::Cpu;
}

// The tokens the budget holds beyond the model and the reserve.
std::uint32_t fitting_tokens(std::uint64_t budget, std::uint64_t base, std::uint64_t per_token) {
    const std::uint64_t room = saturating_sub(saturating_sub(budget, base), kPlanReserveBytes);
    return core::saturating_cast<std::uint32_t>(room / per_token);
}

std::uint32_t planned_threads(std::uint32_t recommended, float factor) {
    // Single precision on purpose: eco's 5 × 0.5 is exactly 2.5 and rounds to 3.
    const float threads = std::round(static_cast<float>(recommended) * factor);
    if (threads >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(threads), 1);
}

void add_note_once(std::vector<std::string>& notes, std::string_view key) {
    if (std::find(notes.begin(), notes.end(), key) == notes.end()) notes.emplace_back(key);
}

// The cache grows with the context and the total with the cache. A plan
// whose per-token cost is unknown keeps the total it has.
void size_for_context(LoadPlan& plan) {
    if (!plan.kv_bytes_per_token) return;
    plan.kv_cache_bytes = saturating_add(
        saturating_mul(plan.context_length, *plan.kv_bytes_per_token), plan.fixed_state_bytes);
    plan.estimated_total_bytes =
        saturating_add(plan.model_bytes.value_or(0), *plan.kv_cache_bytes, kPlanReserveBytes);
}

// A later change of context: the micro-batch never exceeds it.
void change_context(LoadPlan& plan, std::uint32_t context) {
    plan.context_length = context;
    plan.ubatch_size = std::min(plan.ubatch_size, context);
    size_for_context(plan);
}

// What every stage of one plan_load reads.
struct PlanInputs {
    const models::ModelDescriptor& descriptor;
    const std::optional<models::gguf::GgufFacts>& facts;
    PerformanceProfile profile;
    ProfileFigures figures;
    std::optional<std::uint64_t> budget;
    std::uint64_t base;  // the model file and its fixed state
    AcceptRisk accept_risk;
};

// Stage 1: the model and its fixed state alone must fit the budget.
void require_model_fits(LoadPlan& plan, const PlanInputs& in, core::MemoryPolicy policy) {
    const std::uint64_t need = saturating_add(in.base, kPlanReserveBytes);
    plan.estimated_total_bytes = need;  // until the cache is sized
    if (!in.budget || need <= *in.budget) return;
    if (in.accept_risk == AcceptRisk::No) {
        throw core::CoreError::insufficient_memory(fmt::format(
            "{} needs at least {} MB, but on this machine the {} memory policy can offer "
            "only {} MB right now",
            in.descriptor.id, core::whole_mb(need), core::word(policy),
            core::whole_mb(*in.budget)));
    }
    plan.notes.emplace_back("runtime.note.over_budget_accepted");
}

// The profile's target within the model's own limit.
std::uint32_t wanted_context(const PlanInputs& in) {
    const std::optional<std::uint32_t> header_limit =
        in.facts ? in.facts->context_length : std::nullopt;
    const std::uint32_t model_limit =
        header_limit.value_or(in.descriptor.context_length.value_or(kFallbackContextLimit));
    return std::min(in.figures.context_target, model_limit);
}

// The per-token cost of the chosen cache and the tokens the budget holds at
// that cost; both absent when the architecture's cache is unknown.
struct CacheChoice {
    std::optional<std::uint64_t> per_token;
    std::optional<std::uint32_t> fitting;
};

// Stage 2: eco always takes the q8_0 cache; the other profiles take it only
// when the f16 cache would cut the context and q8_0 buys some back.
CacheChoice choose_cache_type(LoadPlan& plan, const PlanInputs& in, std::uint32_t wanted) {
    CacheChoice choice;
    const std::optional<std::uint64_t> f16_per_token =
        in.facts ? models::gguf::kv_bytes_per_token(*in.facts) : std::nullopt;
    if (!f16_per_token) {
        plan.notes.emplace_back("runtime.note.unknown_architecture");
    } else {
        choice.per_token =
            truncate_to_u64(static_cast<double>(*f16_per_token) / in.figures.kv_divisor);
        if (in.budget && *choice.per_token != 0)
            choice.fitting = fitting_tokens(*in.budget, in.base, *choice.per_token);
    }

    if (in.profile == PerformanceProfile::Eco) {
        plan.kv_cache_type = KvCacheType::Q8_0;
        plan.notes.emplace_back("runtime.note.kv_cache_quantised");
        return choice;
    }
    plan.kv_cache_type = KvCacheType::F16;
    if (!f16_per_token || !choice.fitting || *choice.fitting >= wanted) return choice;
    // A q8_0 cache is about half as wide.
    const std::uint64_t half = truncate_to_u64(static_cast<double>(*f16_per_token) * 0.5);
    if (half == 0) return choice;
    const std::uint32_t half_fitting = fitting_tokens(*in.budget, in.base, half);
    if (half_fitting > *choice.fitting) {
        plan.kv_cache_type = KvCacheType::Q8_0;
        choice.per_token = half;
        choice.fitting = half_fitting;
        plan.notes.emplace_back("runtime.note.kv_cache_quantised_for_context");
    }
    return choice;
}

// Stage 3: the wanted context, cut to what the budget holds, never below the
// minimum unless the user accepted the risk.
std::uint32_t choose_context(LoadPlan& plan, const PlanInputs& in, const CacheChoice& cache,
                             std::uint32_t wanted) {
    std::uint32_t context = 0;
    if (cache.fitting) {
        if (*cache.fitting < wanted) {
            context = *cache.fitting;
            plan.notes.emplace_back("runtime.note.context_reduced_for_memory");
        } else {
            context = wanted;
        }
    } else {
        context = cache.per_token ? wanted : std::min(kFallbackContextLimit, wanted);
    }
    context = round_context(context);

    if (context >= kMinimumContext) return context;
    if (in.accept_risk == AcceptRisk::No) {
        throw core::CoreError::insufficient_memory(
            fmt::format("{} cannot be given even a {}-token context within the {} profile's "
                        "memory budget on this machine",
                        in.descriptor.id, kMinimumContext, core::word(in.profile)));
    }
    plan.notes.emplace_back("runtime.note.minimum_context_forced");
    return kMinimumContext;
}

// Stage 5: every layer on the GPU when the accelerator can be trusted with
// them; plan_offload lowers the count later against the accelerator's memory.
void place_layers(LoadPlan& plan, const PlanInputs& in, const core::HardwareProfile& machine) {
    if (in.facts && in.facts->block_count)
        plan.total_layers = saturating_add(*in.facts->block_count, 1u);
    switch (plan.accelerator) {
        case AcceleratorKind::Cpu:
            plan.gpu_layers = 0;
            break;
        case AcceleratorKind::Metal:
            plan.notes.emplace_back("runtime.note.metal_full_offload");
            plan.gpu_layers = plan.total_layers.value_or(kAllLayers);
            break;
        case AcceleratorKind::Cuda:
        case AcceleratorKind::Vulkan:
        case AcceleratorKind::DirectMl:
            if (!machine.gpu_memory_bytes) {
                plan.notes.emplace_back("runtime.note.gpu_memory_unknown");
                plan.notes.emplace_back("runtime.note.cpu_only_fallback");
                plan.gpu_layers = 0;
            } else if (plan.total_layers) {
                plan.gpu_layers = *plan.total_layers;
            } else {
                plan.notes.emplace_back("runtime.note.cpu_only_fallback");
                plan.gpu_layers = 0;
            }
            break;
    }
}

// Stage 6: threads and batches from the profile, and what the machine's
// state may cost.
void tune_run(LoadPlan& plan, const PlanInputs& in, const core::HardwareProfile& machine) {
    plan.threads = planned_threads(core::recommended_threads(machine), in.figures.thread_factor);
    plan.batch_size = in.figures.batch_size;
    plan.ubatch_size = in.figures.ubatch_size;
    if (in.profile == PerformanceProfile::Performance &&
        machine.power_source.kind == core::PowerSource::Kind::Battery)
        plan.notes.emplace_back("runtime.note.on_battery");
    if (machine.thermal == core::ThermalState::Throttled)
        plan.notes.emplace_back("runtime.note.thermally_throttled");
}

}  // namespace

std::string_view threads_basis_word(ThreadsBasis basis) {
    switch (basis) {
        case ThreadsBasis::Plan:
            return "plan";
        case ThreadsBasis::IdleProcessors:
            return "idle_processors";
        case ThreadsBasis::Setting:
            return "setting";
    }
    return "plan";
}

std::uint32_t cap_threads(std::uint32_t planned, double idle_processors) {
    // A figure that is not a number or below a half still leaves one thread.
    if (!(idle_processors >= 1.5)) return 1;
    const double rounded = std::floor(idle_processors + 0.5);
    if (rounded >= static_cast<double>(planned)) return std::max<std::uint32_t>(planned, 1);
    return static_cast<std::uint32_t>(rounded);
}

std::string_view kv_cache_type_word(KvCacheType type) {
    switch (type) {
        case KvCacheType::F16:
            return "f16";
        case KvCacheType::Q8_0:
            return "q8_0";
    }
    return "f16";
}

LoadPlan plan_load(const models::store::InstalledModel& model,
                   const std::optional<models::gguf::GgufFacts>& facts,
                   const core::HardwareProfile& machine, PerformanceProfile profile,
                   core::MemoryPolicy policy, AcceptRisk accept_risk,
                   std::optional<std::uint64_t> recoverable_bytes) {
    LoadPlan plan;
    plan.profile = profile;
    plan.accelerator = choose_accelerator(machine.accelerators);
    plan.unified_memory = machine.unified_memory.value_or(false);
    plan.model_bytes = model.descriptor.file_size_bytes;
    plan.fixed_state_bytes = facts ? models::gguf::fixed_state_bytes(*facts) : 0;

    core::MemoryBudget budget = core::memory_budget(machine, recoverable_bytes, policy);
    plan.notes = std::move(budget.reasons);
    plan.memory_budget_bytes = budget.bytes;

    const PlanInputs in{
        model.descriptor, facts,
        profile,          figures_of(profile),
        budget.bytes,     saturating_add(plan.model_bytes.value_or(0), plan.fixed_state_bytes),
        accept_risk};
    require_model_fits(plan, in, policy);
    const std::uint32_t wanted = wanted_context(in);
    const CacheChoice cache = choose_cache_type(plan, in, wanted);
    plan.context_length = choose_context(plan, in, cache, wanted);
    plan.kv_bytes_per_token = cache.per_token;
    size_for_context(plan);
    place_layers(plan, in, machine);
    tune_run(plan, in, machine);

    if (cache.fitting) plan.fitting_context = round_context(*cache.fitting);
    plan.target_context = round_context(wanted);
    plan.flash_attention = true;
    return plan;
}

LoadPlan apply_overrides(LoadPlan plan, std::optional<std::uint32_t> context_override,
                         std::optional<std::uint32_t> threads_override) {
    if (context_override) {
        const std::uint32_t asked = *context_override;
        std::uint32_t context =
            plan.fitting_context ? std::min(asked, *plan.fitting_context) : asked;
        context = std::max(round_context(context), kMinimumContext);
        if (context != plan.context_length) {
            change_context(plan, context);
            plan.notes.emplace_back("runtime.note.context_overridden");
        }
        if (context < asked) plan.notes.emplace_back("runtime.note.override_clamped");
    }

    if (threads_override) {
        const std::uint32_t threads =
            *threads_override == 0 ? 1 : std::min(*threads_override, kMaxThreads);
        if (threads != plan.threads) {
            plan.threads = threads;
            plan.notes.emplace_back("runtime.note.threads_overridden");
        }
    }
    return plan;
}

LoadPlan plan_offload(LoadPlan plan, std::optional<std::uint64_t> accelerator_memory) {
    if (!plan.total_layers || *plan.total_layers == 0 || plan.gpu_layers == 0) return plan;

    const bool budget_limits = plan.unified_memory && plan.memory_budget_bytes.has_value();
    std::uint64_t limit = 0;
    std::string_view note;
    if (accelerator_memory) {
        const std::uint64_t memory = *accelerator_memory;
        const std::uint64_t usable =
            saturating_sub(memory, std::max(memory / 8, kAcceleratorReserveFloor));
        if (budget_limits && *plan.memory_budget_bytes < usable) {
            limit = *plan.memory_budget_bytes;
            note = "runtime.note.memory_partial_offload";
        } else {
            limit = usable;
            note = "runtime.note.accelerator_partial_offload";
        }
    } else if (budget_limits) {
        limit = *plan.memory_budget_bytes;
        note = "runtime.note.memory_partial_offload";
    } else {
        return plan;
    }

    if (plan.estimated_total_bytes <= limit) return plan;

    // limit < estimated, so the quotient is below total_layers and fits; the
    // product is taken in 128 bits so that it cannot wrap.
    const unsigned __int128 share =
        static_cast<unsigned __int128>(limit) * *plan.total_layers / plan.estimated_total_bytes;
    const std::uint64_t layers = static_cast<std::uint64_t>(share);
    plan.gpu_layers = core::saturating_cast<std::uint32_t>(
        std::min<std::uint64_t>(layers == 0 ? 0 : layers - 1, *plan.total_layers));

    std::erase(plan.notes, std::string("runtime.note.metal_full_offload"));
    plan.notes.emplace_back(note);
    if (plan.gpu_layers == 0) plan.notes.emplace_back("runtime.note.cpu_only_fallback");
    return plan;
}

std::optional<LoadPlan> shrink_plan(const LoadPlan& plan) {
    LoadPlan smaller = plan;
    if (plan.context_length > kMinimumContext) {
        change_context(smaller,
                       std::max(plan.context_length / 512 * kContextGranularity, kMinimumContext));
        add_note_once(smaller.notes, "runtime.note.context_reduced_after_failure");
        return smaller;
    }
    if (plan.gpu_layers != 0) {
        smaller.gpu_layers = 0;
        smaller.notes.emplace_back("runtime.note.gpu_disabled_after_failure");
        return smaller;
    }
    return std::nullopt;
}

std::string_view accelerator_variant_word(AcceleratorKind kind) {
    // Only DirectML is spelled differently here (the server's build variants).
    return kind == AcceleratorKind::DirectMl ? "directml" : core::accelerator_word(kind);
}

core::json::Json load_plan_preview_json(const LoadPlan& plan) {
    using core::json::Json;
    Json out = Json::object();
    out["context_length"] = plan.context_length;
    out["gpu_layers"] = plan.gpu_layers;
    out["threads"] = plan.threads;
    out["accelerator"] = std::string(accelerator_variant_word(plan.accelerator));
    out["kv_cache_bytes"] = core::json::opt(plan.kv_cache_bytes);
    out["memory_budget_bytes"] = core::json::opt(plan.memory_budget_bytes);
    out["estimated_total_bytes"] = plan.estimated_total_bytes;
    out["notes"] = plan.notes;
    return out;
}

std::optional<PlannedNeed> planned_need(const LoadPlan& plan, std::uint32_t context) {
    if (!plan.model_bytes) return std::nullopt;
    const std::uint64_t base =
        core::saturating_add(*plan.model_bytes, plan.fixed_state_bytes, kPlanReserveBytes);
    const std::uint64_t per_token = plan.kv_bytes_per_token.value_or(0);
    return PlannedNeed{
        core::saturating_add(base, core::saturating_mul(per_token, std::uint64_t{context})),
        core::saturating_add(base,
                             core::saturating_mul(per_token, std::uint64_t{kMinimumContext}))};
}

}  // namespace sorvanel::llama::runtime
