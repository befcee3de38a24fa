#pragma once

// How much memory a model may use on this machine and how a model compares
// with that: the memory budget, the paging class, the fit verdict, the memory
// class, a model's requirements, the recommended thread count, the full
// assessment of one model and the catalogue recommendations. Pure functions of
// a HardwareProfile, the user's MemoryPolicy and figures about the model, so
// one machine gives the same verdicts in the planner, the model list, the
// hardware report and the command line.
//
// Arithmetic: byte sums saturate at the largest u64; the policy shares and
// the situation factors are single-precision constants widened to double
// (0.6f is 0.6000000238418579), and products are truncated to whole bytes
// (at or above 2^64 → max u64, negative → 0). Verdicts and reasons leave as
// translation keys ("hardware.budget.", "models.reason.", "models.why.").

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/core/thinking.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core {

// MemoryPolicy (safe, balanced, advanced) and its words live with the
// settings record (core/settings.hpp).
struct PolicyFigures {
    std::uint64_t base_reserve;   // 2 GiB − 512 MiB per step
    std::uint64_t total_divisor;  // 6, 10, 16
    float share;                  // 0.4f, 0.6f, 0.75f; used widened to double
};
PolicyFigures policy_figures(MemoryPolicy policy);

enum class PagingPressure { Idle, Light, Heavy, Unknown };
std::string_view paging_pressure_word(PagingPressure pressure);

// Situation factors (single precision): normal/idle 1.0, warning/light 0.85,
// critical/heavy 0.5, unknown 0.95.
float memory_pressure_factor(MemoryPressure pressure);
float paging_pressure_factor(PagingPressure pressure);

// Unknown unless swap-outs and page size are known; heavy at 16 MiB/s of
// swap-out or more; light at 1 MiB/s or more, or page-outs of 32 MiB/s or
// more; otherwise idle.
PagingPressure paging_class(const PagingStats& paging);

enum class BudgetBasis { AvailableMemory, TotalMemory, Unknown };
std::string_view budget_basis_word(
    BudgetBasis basis);  // "available_memory", "total_memory", "unknown"

struct BudgetBreakdown {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> available_bytes;
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::uint64_t> reclaimable_bytes;
    std::optional<std::uint64_t> recoverable_bytes;
    std::uint64_t system_reserve_bytes = 0;
    std::optional<std::uint64_t> usable_bytes;
    float situation_factor = 1.0f;
    bool capped_by_total_share = false;
    std::optional<std::uint64_t> bytes_if_calm;
    MemoryPressure memory_pressure = MemoryPressure::Unknown;
    PagingPressure paging_pressure = PagingPressure::Unknown;
    std::optional<double> swapout_bytes_per_sec;

    bool operator==(const BudgetBreakdown&) const = default;
};

struct MemoryBudget {
    std::optional<std::uint64_t> bytes;
    BudgetBasis basis = BudgetBasis::Unknown;
    std::vector<std::string> reasons;  // "hardware.budget.…", in the order added
    BudgetBreakdown breakdown;

    bool operator==(const MemoryBudget&) const = default;
};

// `recoverable_bytes`: memory that unloading the running model would free.
MemoryBudget memory_budget(const HardwareProfile& profile,
                           std::optional<std::uint64_t> recoverable_bytes, MemoryPolicy policy);

enum class ModelFit { Good, Tight, TooLarge, Unknown };
std::string_view model_fit_word(ModelFit fit);  // "good", "tight", "too_large", "unknown"

// Unknown without a need or a budget; TooLarge for a budget of 0 or a need
// above it; Good when the need is at most budget × 0.8 (in double), else Tight.
ModelFit fit_verdict(std::optional<std::uint64_t> need, const HardwareProfile& profile,
                     MemoryPolicy policy);

// What these rules read of a model's descriptor; the model library owns the
// full record and fills this from it.
struct ModelFacts {
    std::string id;
    std::optional<std::uint64_t> file_size_bytes;
    std::optional<std::uint64_t> min_memory_bytes;
    // The descriptor lists no languages and its profile gives neither a
    // publisher language count nor a verified language.
    bool languages_undocumented = false;
};

bool languages_undocumented(const std::vector<std::string>& languages, const ModelProfile& profile);

// The first of 4, 8, 16, 24, 32, 48, 64 GB whose test machine rates the
// model's min_memory_bytes Good under Balanced; 4 when the model is Tight on
// the 4 GB machine and its file is at most 1,500,000,000 bytes; else none.
std::optional<std::uint32_t> memory_class_gb(const ModelFacts& model);

enum class EstimateSource { Measured, Planned, Catalog, Unknown };
std::string_view estimate_source_word(EstimateSource source);

enum class CpuOnlyVerdict { Comfortable, Slow, Impractical, Unknown };
std::string_view cpu_only_word(CpuOnlyVerdict verdict);

struct ModelMemory {
    std::optional<std::uint64_t> bytes;
    EstimateSource source = EstimateSource::Unknown;

    bool operator==(const ModelMemory&) const = default;
};

struct ModelRequirements {
    ModelMemory model_memory;
    std::optional<std::uint64_t> recommended_total_ram_bytes;
    std::optional<std::uint32_t> recommended_cpu_cores;
    std::vector<std::string> cpu_architectures;
    std::vector<AcceleratorKind> accelerators;
    std::optional<std::uint64_t> vram_for_full_offload_bytes;
    CpuOnlyVerdict cpu_only = CpuOnlyVerdict::Unknown;

    bool operator==(const ModelRequirements&) const = default;
};

// `offload_extra_bytes`: what a full accelerator offload needs beyond the file
// (the model list passes the planned KV-cache size).
ModelRequirements model_requirements(std::optional<std::uint64_t> file_size_bytes,
                                     ModelMemory model_memory,
                                     std::optional<std::uint64_t> offload_extra_bytes,
                                     const HardwareProfile& profile);

// Performance + efficiency/2 when the split is known; 1 or 2 logical
// processors as they are; else max(physical (or logical) − 2, 1); 2 when
// nothing is known.
std::uint32_t recommended_threads(const HardwareProfile& profile);

enum class ModelCompatibility {
    Recommended,
    Compatible,
    Limited,
    ReducedContext,
    MemoryPressure,
    TooLarge,
    UnsupportedArchitecture,
    Unknown,
};
std::string_view compatibility_word(ModelCompatibility compatibility);  // snake_case words

// The per-model figures that assess_fit weighs.
struct FitInputs {
    std::optional<std::uint64_t> measured_bytes;
    std::optional<std::uint64_t> planned_bytes;
    std::optional<std::uint64_t> smallest_context_bytes;  // the need at the smallest context
    std::optional<std::uint32_t> planned_context;         // passed through
    std::optional<std::uint32_t> smallest_context;        // passed through
    std::optional<std::uint64_t> recoverable_bytes;
    bool architecture_supported = true;
};

struct ModelAssessment {
    std::optional<std::uint64_t> required_bytes;
    EstimateSource required_source = EstimateSource::Unknown;
    std::optional<std::uint64_t> budget_now_bytes;
    std::optional<std::uint64_t> budget_if_calm_bytes;
    std::optional<std::uint64_t> budget_after_unload_bytes;
    std::optional<std::uint64_t> recoverable_bytes;
    BudgetBreakdown breakdown;
    std::string model_id;
    // The verdict key, the budget's keys, the source key, possibly
    // "models.reason.languages_undocumented".
    std::vector<std::string> reasons;
    std::optional<std::uint32_t> planned_context;
    std::optional<std::uint32_t> reduced_context;
    MemoryPolicy policy = MemoryPolicy::Balanced;
    ModelCompatibility compatibility = ModelCompatibility::Unknown;

    bool operator==(const ModelAssessment&) const = default;
};

ModelAssessment assess_fit(const FitInputs& inputs, const ModelFacts& model,
                           const HardwareProfile& profile, MemoryPolicy policy);

enum class RecommendationTier { Fast, Balanced, Quality };
std::string_view tier_word(RecommendationTier tier);  // "fast", "balanced", "quality"

struct Recommendation {
    std::vector<std::string> reasons;  // "models.why.…"
    std::optional<std::string> model_id;
    RecommendationTier tier = RecommendationTier::Fast;

    bool operator==(const Recommendation&) const = default;
};

// Exactly three rows: Fast, Balanced, Quality.
std::vector<Recommendation> recommend_tiers(const std::vector<ModelFacts>& catalog,
                                            const HardwareProfile& profile, MemoryPolicy policy);

// Index into `catalog` of the recommended model, or none.
std::optional<std::size_t> pick_recommended(const std::vector<ModelFacts>& catalog,
                                            const HardwareProfile& profile, MemoryPolicy policy);

json::Json to_json(const BudgetBreakdown& breakdown);
// {"bytes", "basis", "reasons", "breakdown"}
json::Json to_json(const MemoryBudget& budget);
json::Json to_json(const ModelRequirements& requirements);

}  // namespace sorvanel::core
