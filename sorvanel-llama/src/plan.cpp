#include "sorvanel/llama/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/models/gguf_estimate.hpp"
#include "sorvanel/models/store.hpp"

// The layer count, the KV width and the context limit come from a model
// file's header, which anyone can write. Every sum and product here therefore
// saturates at the type's largest value instead of wrapping, and products of a
// byte figure with a count are taken in 128 bits: an absurd header must make a
// model look huge (and be refused or kept off the GPU), never small.

namespace sorvanel::llama::runtime {
namespace {

using core::AcceleratorKind;
using core::PerformanceProfile;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMiB = 1'048'576;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kU64Max : sum;
}

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return product > kU64Max ? kU64Max : static_cast<std::uint64_t>(product);
}

// Truncates toward zero; at or above 2^64 gives the largest u64.
std::uint64_t truncate_to_u64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return kU64Max;
    return static_cast<std::uint64_t>(value);
}

std::uint32_t cap_u32(std::uint64_t value) {
    return value > kU32Max ? kU32Max : static_cast<std::uint32_t>(value);
}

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
    const std::uint64_t room = sub_floor(sub_floor(budget, base), kPlanReserveBytes);
    return cap_u32(room / per_token);
}

std::uint32_t layers_of(std::uint32_t block_count) {
    return block_count == kU32Max ? kU32Max : block_count + 1;
}

std::uint32_t planned_threads(std::uint32_t recommended, float factor) {
    // Single precision on purpose: eco's 5 × 0.5 is exactly 2.5 and rounds to 3.
    const float threads = std::round(static_cast<float>(recommended) * factor);
    if (threads >= 4294967296.0f) return kU32Max;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(threads), 1);
}

std::uint64_t whole_mb(std::uint64_t bytes) { return bytes / kMiB; }

void add_note_once(std::vector<std::string>& notes, std::string_view key) {
    if (std::find(notes.begin(), notes.end(), key) == notes.end()) notes.emplace_back(key);
}

}  // namespace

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
                   core::MemoryPolicy policy, AcceptRisk accept_risk) {
    const auto& descriptor = model.descriptor;
    const ProfileFigures figures = figures_of(profile);
    const bool risk_accepted = accept_risk == AcceptRisk::Yes;

    LoadPlan plan;
    plan.profile = profile;
    plan.accelerator = choose_accelerator(machine.accelerators);
    plan.unified_memory = machine.unified_memory.value_or(false);
    plan.model_bytes = descriptor.file_size_bytes;
    plan.fixed_state_bytes = facts ? models::gguf::fixed_state_bytes(*facts) : 0;
    const std::uint64_t model_bytes = descriptor.file_size_bytes.value_or(0);
    const std::uint64_t base = add_sat(model_bytes, plan.fixed_state_bytes);

    core::MemoryBudget budget = core::memory_budget(machine, std::nullopt, policy);
    plan.notes = std::move(budget.reasons);
    plan.memory_budget_bytes = budget.bytes;

    const std::uint64_t need = add_sat(base, kPlanReserveBytes);
    if (budget.bytes && need > *budget.bytes) {
        if (!risk_accepted) {
            throw core::CoreError::insufficient_memory(fmt::format(
                "{} needs at least {} MB, but on this machine the {} memory policy can offer "
                "only {} MB right now",
                descriptor.id, whole_mb(need), core::word(policy), whole_mb(*budget.bytes)));
        }
        plan.notes.emplace_back("runtime.note.over_budget_accepted");
    }

    const std::optional<std::uint32_t> header_limit = facts ? facts->context_length : std::nullopt;
    const std::uint32_t model_limit =
        header_limit.value_or(descriptor.context_length.value_or(kFallbackContextLimit));
    const std::uint32_t wanted = std::min(figures.context_target, model_limit);

    const std::optional<std::uint64_t> f16_per_token =
        facts ? models::gguf::kv_bytes_per_token(*facts) : std::nullopt;
    std::optional<std::uint64_t> per_token;
    std::optional<std::uint32_t> fitting;
    if (!f16_per_token) {
        plan.notes.emplace_back("runtime.note.unknown_architecture");
    } else {
        per_token = truncate_to_u64(static_cast<double>(*f16_per_token) / figures.kv_divisor);
        if (budget.bytes && *per_token != 0)
            fitting = fitting_tokens(*budget.bytes, base, *per_token);
    }

    if (profile == PerformanceProfile::Eco) {
        plan.kv_cache_type = KvCacheType::Q8_0;
        plan.notes.emplace_back("runtime.note.kv_cache_quantised");
    } else {
        plan.kv_cache_type = KvCacheType::F16;
        if (fitting && *fitting < wanted) {
            // A q8_0 cache is about half as wide; take it when it buys context.
            const std::uint64_t half = truncate_to_u64(static_cast<double>(*f16_per_token) * 0.5);
            if (half != 0) {
                const std::uint32_t half_fitting = fitting_tokens(*budget.bytes, base, half);
                if (half_fitting > *fitting) {
                    plan.kv_cache_type = KvCacheType::Q8_0;
                    per_token = half;
                    fitting = half_fitting;
                    plan.notes.emplace_back("runtime.note.kv_cache_quantised_for_context");
                }
            }
        }
    }

    std::uint32_t context = 0;
    if (fitting) {
        if (*fitting < wanted) {
            context = *fitting;
            plan.notes.emplace_back("runtime.note.context_reduced_for_memory");
        } else {
            context = wanted;
        }
    } else {
        context = per_token ? wanted : std::min(kFallbackContextLimit, wanted);
    }
    context = round_context(context);

    if (context < kMinimumContext) {
        if (!risk_accepted) {
            throw core::CoreError::insufficient_memory(
                fmt::format("{} cannot be given even a {}-token context within the {} profile's "
                            "memory budget on this machine",
                            descriptor.id, kMinimumContext, core::word(profile)));
        }
        plan.notes.emplace_back("runtime.note.minimum_context_forced");
        context = kMinimumContext;
    }
    plan.context_length = context;

    if (per_token) {
        plan.kv_bytes_per_token = per_token;
        plan.kv_cache_bytes = add_sat(mul_sat(context, *per_token), plan.fixed_state_bytes);
        plan.estimated_total_bytes =
            add_sat(add_sat(model_bytes, *plan.kv_cache_bytes), kPlanReserveBytes);
    } else {
        plan.estimated_total_bytes = need;
    }

    if (facts && facts->block_count) plan.total_layers = layers_of(*facts->block_count);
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

    plan.threads = planned_threads(core::recommended_threads(machine), figures.thread_factor);

    plan.batch_size = figures.batch_size;
    plan.ubatch_size = figures.ubatch_size;
    if (profile == PerformanceProfile::Performance &&
        machine.power_source.kind == core::PowerSource::Kind::Battery)
        plan.notes.emplace_back("runtime.note.on_battery");
    if (machine.thermal == core::ThermalState::Throttled)
        plan.notes.emplace_back("runtime.note.thermally_throttled");

    if (fitting) plan.fitting_context = round_context(*fitting);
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
            if (plan.kv_bytes_per_token && plan.kv_cache_bytes) {
                plan.kv_cache_bytes =
                    add_sat(mul_sat(context, *plan.kv_bytes_per_token), plan.fixed_state_bytes);
                plan.estimated_total_bytes = add_sat(
                    add_sat(*plan.kv_cache_bytes, plan.model_bytes.value_or(0)), kPlanReserveBytes);
            }
            plan.context_length = context;
            plan.ubatch_size = std::min(plan.ubatch_size, context);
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
            sub_floor(memory, std::max(memory / 8, kAcceleratorReserveFloor));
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

    // limit < estimated, so the quotient is below total_layers and fits.
    const unsigned __int128 share =
        static_cast<unsigned __int128>(limit) * *plan.total_layers / plan.estimated_total_bytes;
    const std::uint64_t layers = static_cast<std::uint64_t>(share);
    plan.gpu_layers =
        cap_u32(std::min<std::uint64_t>(layers == 0 ? 0 : layers - 1, *plan.total_layers));

    std::erase(plan.notes, std::string("runtime.note.metal_full_offload"));
    plan.notes.emplace_back(note);
    if (plan.gpu_layers == 0) plan.notes.emplace_back("runtime.note.cpu_only_fallback");
    return plan;
}

std::optional<LoadPlan> shrink_plan(const LoadPlan& plan) {
    LoadPlan smaller = plan;
    if (plan.context_length > kMinimumContext) {
        const std::uint32_t context =
            std::max(plan.context_length / 512 * kContextGranularity, kMinimumContext);
        smaller.context_length = context;
        smaller.ubatch_size = std::min(smaller.ubatch_size, context);
        if (smaller.kv_bytes_per_token && smaller.kv_cache_bytes)
            smaller.kv_cache_bytes =
                add_sat(mul_sat(context, *smaller.kv_bytes_per_token), smaller.fixed_state_bytes);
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
    switch (kind) {
        case AcceleratorKind::Cpu:
            return "cpu";
        case AcceleratorKind::Metal:
            return "metal";
        case AcceleratorKind::Cuda:
            return "cuda";
        case AcceleratorKind::Vulkan:
            return "vulkan";
        case AcceleratorKind::DirectMl:
            return "directml";
    }
    return "cpu";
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

}  // namespace sorvanel::llama::runtime
