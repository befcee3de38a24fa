/*
 * Turns a hardware profile and a memory policy into a byte budget for a model, then judges and
 * ranks models against that budget. memory_budget does the central sum; fit_verdict reduces it to
 * a short verdict that recommend_tiers, pick_recommended and memory_class_gb build on, while
 * assess_fit compares several budgets to explain why a model does or does not fit.
 * model_requirements and recommended_threads work from sizes and core counts alone, without the
 * budget. The word functions and to_json turn results into their text form. Nothing is kept
 * between calls, so the functions may be called in any order.
 */
#include "sorvanel/core/budget.hpp"

#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/units.hpp"

#include <algorithm>
#include <array>
#include <limits>

// Every product of a byte count with a factor is computed in double precision
// from the single-precision constant widened exactly (0.6f, not 0.6), then
// truncated; the documented budgets of the test machines depend on that, so
// the constants stay floats and are widened only at the multiplication.

namespace sorvanel::core {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The factor arrives as a float and is widened here, so callers pass the constant itself and never
// a double they computed. The result is rounded down: 0.5f of 5 bytes is 2.
std::uint64_t times(std::uint64_t bytes, float factor) {
    return truncate_to_u64(static_cast<double>(factor) * static_cast<double>(bytes));
}

// A need of up to this share of the budget counts as comfortable. fit_verdict and assess_fit both
// use it, so changing it moves the line between Good and Tight as well as the one between
// Compatible and Limited.
constexpr double kComfortShare = 0.8;

// The keys go with the figures in memory_pressure_factor: Normal has factor 1 and the plain key,
// and each state with a factor below 1, Unknown included, has a "reduced" key. Change the two
// together.
std::string_view pressure_reason(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::Normal:
            return "hardware.budget.pressure_normal";
        case MemoryPressure::Warning:
            return "hardware.budget.reduced_memory_pressure";
        case MemoryPressure::Critical:
            return "hardware.budget.reduced_critical_pressure";
        case MemoryPressure::Unknown:
            return "hardware.budget.reduced_unknown_pressure";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point at a newly added one; the other switches
    // here follow the same pattern.
    return "hardware.budget.reduced_unknown_pressure";
}

// Needs both the rate and the page size. When either is absent the result is empty rather than 0,
// because 0 would read as a machine known not to swap.
std::optional<double> swapout_bytes_per_sec(const PagingStats& paging) {
    if (!paging.swapouts_per_sec || !paging.page_size_bytes) return std::nullopt;
    return *paging.swapouts_per_sec * static_cast<double>(*paging.page_size_bytes);
}

}  // namespace

// Base reserve in bytes, divisor of total memory and largest share of total memory. memory_budget
// keeps back the larger of the base reserve and total / divisor, so the divisor takes over above
// 12 GiB of total memory for Safe (2 GiB × 6), 15 GiB for Balanced (1.5 GiB × 10) and 16 GiB for
// Advanced (1 GiB × 16).
PolicyFigures policy_figures(MemoryPolicy policy) {
    switch (policy) {
        case MemoryPolicy::Safe:
            return {2'147'483'648ULL, 6, 0.4f};
        case MemoryPolicy::Balanced:
            return {1'610'612'736ULL, 10, 0.6f};
        case MemoryPolicy::Advanced:
            return {1'073'741'824ULL, 16, 0.75f};
    }
    return {1'610'612'736ULL, 10, 0.6f};
}

std::string_view paging_pressure_word(PagingPressure pressure) {
    switch (pressure) {
        case PagingPressure::Idle:
            return "idle";
        case PagingPressure::Light:
            return "light";
        case PagingPressure::Heavy:
            return "heavy";
        case PagingPressure::Unknown:
            return "unknown";
    }
    return "unknown";
}

float memory_pressure_factor(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::Normal:
            return 1.0f;
        case MemoryPressure::Warning:
            return 0.85f;
        case MemoryPressure::Critical:
            return 0.5f;
        case MemoryPressure::Unknown:
            return 0.95f;
    }
    return 0.95f;
}

// Uses the same four figures as memory_pressure_factor, so memory_budget can take the smaller of
// the two on one scale. Unknown costs 5 per cent: a missing reading is neither treated as calm nor
// punished like a real warning.
float paging_pressure_factor(PagingPressure pressure) {
    switch (pressure) {
        case PagingPressure::Idle:
            return 1.0f;
        case PagingPressure::Light:
            return 0.85f;
        case PagingPressure::Heavy:
            return 0.5f;
        case PagingPressure::Unknown:
            return 0.95f;
    }
    return 0.95f;
}

// Swap-outs decide first: 16 MiB/s or more is Heavy, 1 MiB/s or more is Light. With 16 KiB pages,
// 1024 swap-outs a second are exactly 16 MiB/s and so Heavy, while 300 are about 4.7 MiB/s and so
// Light. Without a swap-out figure the class is Unknown, whatever the page-outs say.
PagingPressure paging_class(const PagingStats& paging) {
    const auto swapout = swapout_bytes_per_sec(paging);
    if (!swapout) return PagingPressure::Unknown;
    if (*swapout >= 16'777'216.0) return PagingPressure::Heavy;
    if (*swapout >= 1'048'576.0) return PagingPressure::Light;
    // Page-outs of 32 MiB/s or more raise an otherwise idle machine to Light, never to Heavy. The
    // page size can be read without a check because the swap-out figure above exists only when the
    // page size does.
    if (paging.pageouts_per_sec &&
        *paging.pageouts_per_sec * static_cast<double>(*paging.page_size_bytes) >= 33'554'432.0)
        return PagingPressure::Light;
    return PagingPressure::Idle;
}

std::string_view budget_basis_word(BudgetBasis basis) {
    switch (basis) {
        case BudgetBasis::AvailableMemory:
            return "available_memory";
        case BudgetBasis::TotalMemory:
            return "total_memory";
        case BudgetBasis::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Budget = min(available + recoverable − reserve, share of total) × situation factor. Example with
// Balanced, 16 GiB total, 12 GiB available, nothing recoverable, pressure Warning and idle paging:
// the reserve is 1.6 GiB, leaving 10.4 GiB usable; the cap of 0.6 × 16 = 9.6 GiB is lower and
// becomes the base; 0.85 of that gives about 8.16 GiB.
MemoryBudget memory_budget(const HardwareProfile& profile,
                           std::optional<std::uint64_t> recoverable_bytes, MemoryPolicy policy) {
    const PolicyFigures figures = policy_figures(policy);
    std::uint64_t reserve = figures.base_reserve;
    if (profile.total_memory_bytes)
        reserve = std::max(reserve, *profile.total_memory_bytes / figures.total_divisor);

    const PagingPressure paging = paging_class(profile.paging);
    // The worse of the two signals counts, not their product: Warning with Heavy paging gives 0.5,
    // not 0.425, so one shortage that shows up in both readings is not charged twice.
    const float factor =
        std::min(memory_pressure_factor(profile.memory_pressure), paging_pressure_factor(paging));

    MemoryBudget budget;
    // A reference into the budget being returned, so each later write to b lands in the result.
    // The inputs are recorded before the early return below, which lets an unknown budget still
    // show what was measured.
    BudgetBreakdown& b = budget.breakdown;
    b.total_bytes = profile.total_memory_bytes;
    b.available_bytes = profile.available_memory_bytes;
    b.free_bytes = profile.free_memory_bytes;
    b.reclaimable_bytes = profile.reclaimable_memory_bytes;
    b.recoverable_bytes = recoverable_bytes;
    b.system_reserve_bytes = reserve;
    b.situation_factor = factor;
    b.memory_pressure = profile.memory_pressure;
    b.paging_pressure = paging;
    b.swapout_bytes_per_sec = swapout_bytes_per_sec(profile.paging);

    // Without a figure for available memory there is no budget, even when the total is known.
    // Returning here leaves bytes, usable_bytes and bytes_if_calm unassigned; fit_verdict and
    // assess_fit answer Unknown when bytes is empty, which differs from a budget of 0.
    if (!profile.available_memory_bytes) {
        budget.basis = BudgetBasis::Unknown;
        budget.reasons = {"hardware.budget.memory_unknown"};
        return budget;
    }

    if (recoverable_bytes && *recoverable_bytes != 0)
        budget.reasons.emplace_back("hardware.budget.includes_recoverable");
    const std::uint64_t pool =
        recoverable_bytes ? saturating_add(*profile.available_memory_bytes, *recoverable_bytes)
                          : *profile.available_memory_bytes;

    // The comparison comes before the subtraction because the values are unsigned: a pool smaller
    // than the reserve would wrap to a huge number. A pool equal to the reserve also gives 0, and
    // the next line reports it with the same reason.
    const std::uint64_t usable = pool > reserve ? pool - reserve : 0;
    if (reserve >= pool) budget.reasons.emplace_back("hardware.budget.reserve_exceeds_available");
    b.usable_bytes = usable;

    std::uint64_t base = usable;
    budget.basis = BudgetBasis::AvailableMemory;
    // The cap needs the total; when that is unknown, the usable amount stands uncapped. The basis
    // names the figure that set the limit, so it becomes TotalMemory only when the cap really
    // lowers the base, not when the two are equal.
    if (profile.total_memory_bytes) {
        const std::uint64_t cap = times(*profile.total_memory_bytes, figures.share);
        if (usable > cap) {
            base = cap;
            b.capped_by_total_share = true;
            budget.basis = BudgetBasis::TotalMemory;
            budget.reasons.emplace_back("hardware.budget.limited_by_policy_share");
        }
    }

    budget.bytes = times(base, factor);
    // The base before the situation factor. assess_fit compares against it to tell a model that is
    // blocked only by the present pressure from one that is too large anyway.
    b.bytes_if_calm = base;

    budget.reasons.emplace_back("hardware.budget.from_available");
    budget.reasons.emplace_back(pressure_reason(profile.memory_pressure));
    if (paging == PagingPressure::Idle) budget.reasons.emplace_back("hardware.budget.not_paging");
    if (paging == PagingPressure::Heavy)
        budget.reasons.emplace_back("hardware.budget.reduced_paging");
    return budget;
}

std::string_view model_fit_word(ModelFit fit) {
    switch (fit) {
        case ModelFit::Good:
            return "good";
        case ModelFit::Tight:
            return "tight";
        case ModelFit::TooLarge:
            return "too_large";
        case ModelFit::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Judges against the memory free now, with nothing counted as recoverable. For a budget of 10 GiB
// a need of 7 GiB is Good, 9 GiB is Tight and 11 GiB is TooLarge. Unknown means that the need or
// the budget is missing.
ModelFit fit_verdict(std::optional<std::uint64_t> need, const HardwareProfile& profile,
                     MemoryPolicy policy) {
    if (!need) return ModelFit::Unknown;
    const MemoryBudget budget = memory_budget(profile, std::nullopt, policy);
    if (!budget.bytes) return ModelFit::Unknown;
    const std::uint64_t bytes = *budget.bytes;
    // A budget of 0 refuses every model, even one whose stated need is 0, which would otherwise
    // pass the comfort test below as Good.
    if (bytes == 0 || *need > bytes) return ModelFit::TooLarge;
    if (static_cast<double>(*need) <= static_cast<double>(bytes) * kComfortShare)
        return ModelFit::Good;
    return ModelFit::Tight;
}

// True only when all three sources are silent. A publisher count that is present counts as
// documentation whatever its value, because only its presence is tested.
bool languages_undocumented(const std::vector<std::string>& languages,
                            const ModelProfile& profile) {
    return languages.empty() && !profile.publisher_language_count &&
           profile.verified_languages.empty();
}

// Gives the smallest class whose test machine runs the model with a Good verdict under Balanced.
// The classes must stay in ascending order, since the first match is returned. An unknown memory
// need, or one too large for the 64 GB machine, gives nothing.
std::optional<std::uint32_t> memory_class_gb(const ModelFacts& model) {
    static constexpr std::array<std::uint32_t, 7> kClasses = {4, 8, 16, 24, 32, 48, 64};
    // A small file that is merely tight on the smallest machine still belongs
    // there: its estimate is pessimistic, and the next class would overstate it.
    if (fit_verdict(model.min_memory_bytes, test_machine(4), MemoryPolicy::Balanced) ==
            ModelFit::Tight &&
        model.file_size_bytes && *model.file_size_bytes <= 1'500'000'000ULL)
        return 4;
    for (auto gb : kClasses)
        if (fit_verdict(model.min_memory_bytes, test_machine(gb), MemoryPolicy::Balanced) ==
            ModelFit::Good)
            return gb;
    return std::nullopt;
}

std::string_view estimate_source_word(EstimateSource source) {
    switch (source) {
        case EstimateSource::Measured:
            return "measured";
        case EstimateSource::Planned:
            return "planned";
        case EstimateSource::Catalog:
            return "catalog";
        case EstimateSource::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view cpu_only_word(CpuOnlyVerdict verdict) {
    switch (verdict) {
        case CpuOnlyVerdict::Comfortable:
            return "comfortable";
        case CpuOnlyVerdict::Slow:
            return "slow";
        case CpuOnlyVerdict::Impractical:
            return "impractical";
        case CpuOnlyVerdict::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Memory advice depends on model_memory alone; cores, the CPU-only verdict and VRAM depend on the
// file size alone, plus the offload extra. Either half keeps its default values when its input is
// missing.
ModelRequirements model_requirements(std::optional<std::uint64_t> file_size_bytes,
                                     ModelMemory model_memory,
                                     std::optional<std::uint64_t> offload_extra_bytes,
                                     const HardwareProfile& profile) {
    ModelRequirements req;
    req.model_memory = model_memory;

    if (model_memory.bytes) {
        static constexpr std::array<std::uint64_t, 7> kSizes = {4, 8, 16, 24, 32, 48, 64};
        // Adds 4 GiB to the model's own memory before choosing a machine size: a 5 GiB model needs
        // 9 GiB and gets 16, while a 4 GiB model needs exactly 8 and gets 8.
        const std::uint64_t need = saturating_add(*model_memory.bytes, 4 * kGiB);
        for (auto gib : kSizes) {
            if (gib * kGiB >= need) {
                req.recommended_total_ram_bytes = gib * kGiB;
                break;
            }
        }
        // Above the largest listed size the need is rounded up to a whole GiB: 74.5 GiB becomes
        // 75, and exactly 74 stays 74. The test for a zero rest keeps an exact value from gaining
        // an extra GiB.
        if (!req.recommended_total_ram_bytes) {
            const std::uint64_t rest = need % kGiB;
            req.recommended_total_ram_bytes = rest == 0 ? need : saturating_add(need, kGiB - rest);
        }
    }

    if (file_size_bytes) {
        // The limits are 2 GiB and 5 GiB, and each belongs to the band above it: a file of exactly
        // 2 GiB is already Slow with 6 cores.
        if (*file_size_bytes < 2'147'483'648ULL) {
            req.recommended_cpu_cores = 4;
            req.cpu_only = CpuOnlyVerdict::Comfortable;
        } else if (*file_size_bytes < 5'368'709'120ULL) {
            req.recommended_cpu_cores = 6;
            req.cpu_only = CpuOnlyVerdict::Slow;
        } else {
            req.recommended_cpu_cores = 8;
            req.cpu_only = CpuOnlyVerdict::Impractical;
        }
        if (!profile.unified_memory.value_or(false))  // unknown counts as separate memory
            req.vram_for_full_offload_bytes =
                offload_extra_bytes ? saturating_add(*file_size_bytes, *offload_extra_bytes)
                                    : *file_size_bytes;
    }

    req.cpu_architectures = {std::string(kArchWord)};
    req.accelerators = profile.accelerators;
    return req;
}

// Uses the most detailed core counts available. With both kinds known, all performance cores and
// half the efficiency cores count, rounded down: 8 and 4 give 10, 6 and 3 give 7. A performance
// count of 0 falls through to the plainer counts. The result is at least 1.
std::uint32_t recommended_threads(const HardwareProfile& profile) {
    if (profile.cpu_cores_performance && profile.cpu_cores_efficiency &&
        *profile.cpu_cores_performance > 0)
        return std::max<std::uint32_t>(
            saturating_add(*profile.cpu_cores_performance, *profile.cpu_cores_efficiency / 2), 1);
    // Machines with one or two logical cores use all of them. This must come before the rule
    // below, which would cut two cores down to one thread.
    if (profile.cpu_cores_logical &&
        (*profile.cpu_cores_logical == 1 || *profile.cpu_cores_logical == 2))
        return *profile.cpu_cores_logical;
    std::optional<std::uint32_t> n =
        profile.cpu_cores_physical ? profile.cpu_cores_physical : profile.cpu_cores_logical;
    if (n) {
        const std::uint32_t cores = std::max<std::uint32_t>(*n, 1);
        // Leaves two cores for the rest of the system when there are more than three: 8 give 6 and
        // 4 give 2, while 3 or fewer give 1.
        return cores > 3 ? cores - 2 : 1;
    }
    return 2;
}

std::string_view compatibility_word(ModelCompatibility compatibility) {
    switch (compatibility) {
        case ModelCompatibility::Recommended:
            return "recommended";
        case ModelCompatibility::Compatible:
            return "compatible";
        case ModelCompatibility::Limited:
            return "limited";
        case ModelCompatibility::ReducedContext:
            return "reduced_context";
        case ModelCompatibility::MemoryPressure:
            return "memory_pressure";
        case ModelCompatibility::TooLarge:
            return "too_large";
        case ModelCompatibility::UnsupportedArchitecture:
            return "unsupported_architecture";
        case ModelCompatibility::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Fills in the figures first, then chooses one verdict, then adds notes on the source of the
// estimate and the languages. The verdict's key ends up first in reasons, followed by those of the
// current budget and then the notes, so the order of these steps is part of the result.
ModelAssessment assess_fit(const FitInputs& in, const ModelFacts& model,
                           const HardwareProfile& profile, MemoryPolicy policy) {
    ModelAssessment a;
    a.model_id = model.id;
    a.policy = policy;
    a.recoverable_bytes = in.recoverable_bytes;
    a.planned_context = in.planned_context;
    a.reduced_context = in.smallest_context;

    // The best evidence wins: a measured figure before a planned one, and the catalogue's minimum
    // last. With none of them the need stays empty and the verdict below can only be Unknown or
    // UnsupportedArchitecture.
    if (in.measured_bytes) {
        a.required_bytes = in.measured_bytes;
        a.required_source = EstimateSource::Measured;
    } else if (in.planned_bytes) {
        a.required_bytes = in.planned_bytes;
        a.required_source = EstimateSource::Planned;
    } else if (model.min_memory_bytes) {
        a.required_bytes = model.min_memory_bytes;
        a.required_source = EstimateSource::Catalog;
    }

    // The breakdown and reasons shown are those of the machine as it stands. The budget after
    // unloading is computed separately, and only when something can be recovered, so its own
    // reasons never mix with these.
    const MemoryBudget now = memory_budget(profile, std::nullopt, policy);
    a.budget_now_bytes = now.bytes;
    a.budget_if_calm_bytes = now.breakdown.bytes_if_calm;
    a.breakdown = now.breakdown;
    a.reasons = now.reasons;

    const bool unloading_helps = in.recoverable_bytes && *in.recoverable_bytes != 0;
    std::optional<MemoryBudget> after_unload;
    if (unloading_helps) after_unload = memory_budget(profile, in.recoverable_bytes, policy);
    if (after_unload && after_unload->bytes) a.budget_after_unload_bytes = after_unload->bytes;

    // Inserts at the front because a.reasons already holds the budget's keys. It must run once per
    // assessment; a second call would leave two verdict keys in the list.
    auto verdict = [&](ModelCompatibility c, std::string_view key) {
        a.compatibility = c;
        a.reasons.insert(a.reasons.begin(), std::string(key));
    };

    if (!in.architecture_supported) {
        verdict(ModelCompatibility::UnsupportedArchitecture,
                "models.reason.architecture_unsupported");
    } else if (!a.required_bytes) {
        verdict(ModelCompatibility::Unknown, "models.reason.model_unknown");
    } else if (!now.bytes) {
        verdict(ModelCompatibility::Unknown, "models.reason.machine_unknown");
    } else {
        const std::uint64_t need = *a.required_bytes;
        const std::uint64_t budget = *now.bytes;
        bool decided = false;
        if (budget > 0) {
            decided = true;
            // Cutting the share to a whole number does not change the outcome for whole byte
            // counts. With a budget of 10 GiB a need of 9 GiB is Limited; a need of 12 GiB whose
            // smallest context takes 6 GiB is ReducedContext.
            if (need <= truncate_to_u64(static_cast<double>(budget) * kComfortShare))
                verdict(ModelCompatibility::Compatible, "models.reason.fits_comfortably");
            else if (need <= budget)
                verdict(ModelCompatibility::Limited, "models.reason.close_to_budget");
            else if (in.smallest_context_bytes && *in.smallest_context_bytes <= budget)
                verdict(ModelCompatibility::ReducedContext,
                        "models.reason.fits_with_reduced_context");
            else
                decided = false;
        }
        // Reached with a budget of 0, or when not even the smallest context fits now. The smaller
        // of the two needs is tried against the budget after unloading first, since the user can
        // act on that, and then against the calm budget. Example: a calm base of 9.6 GiB halved to
        // 4.8 by critical pressure blocks a need of 6 GiB, but only for the moment.
        if (!decided) {
            const std::uint64_t smallest =
                in.smallest_context_bytes ? std::min(need, *in.smallest_context_bytes) : need;
            if (after_unload && after_unload->bytes && smallest <= *after_unload->bytes)
                verdict(ModelCompatibility::MemoryPressure, "models.reason.fits_after_unload");
            else if (now.breakdown.bytes_if_calm && smallest <= *now.breakdown.bytes_if_calm)
                verdict(ModelCompatibility::MemoryPressure, "models.reason.blocked_by_pressure");
            else
                verdict(ModelCompatibility::TooLarge, "models.reason.over_budget");
        }
    }

    switch (a.required_source) {
        case EstimateSource::Measured:
            a.reasons.emplace_back("models.reason.estimate_measured");
            break;
        case EstimateSource::Planned:
            a.reasons.emplace_back("models.reason.estimate_planned");
            break;
        case EstimateSource::Catalog:
            a.reasons.emplace_back("models.reason.estimate_from_catalog");
            break;
        case EstimateSource::Unknown:
            break;
    }
    if (model.languages_undocumented)
        a.reasons.emplace_back("models.reason.languages_undocumented");
    return a;
}

std::string_view tier_word(RecommendationTier tier) {
    switch (tier) {
        case RecommendationTier::Fast:
            return "fast";
        case RecommendationTier::Balanced:
            return "balanced";
        case RecommendationTier::Quality:
            return "quality";
    }
    return "fast";
}

// Always returns three rows, in the order Fast, Balanced, Quality. The same model may fill several
// rows, and a row without a model carries only the nothing_fits key.
std::vector<Recommendation> recommend_tiers(const std::vector<ModelFacts>& catalog,
                                            const HardwareProfile& profile, MemoryPolicy policy) {
    struct Candidate {
        // Points into the caller's catalogue, which must not change while this runs. The rows copy
        // the model's id, so the result does not depend on the catalogue afterwards.
        const ModelFacts* model;
        ModelFit fit;
    };
    std::vector<Candidate> fitting;
    for (const auto& model : catalog) {
        const ModelFit fit = fit_verdict(model.min_memory_bytes, profile, policy);
        if (fit == ModelFit::Good || fit == ModelFit::Tight) fitting.push_back({&model, fit});
    }
    // Sorts from smallest to largest need; the picks below rely on that order. Models of equal
    // need keep their catalogue order, so the result is the same on each run.
    std::stable_sort(fitting.begin(), fitting.end(), [](const Candidate& x, const Candidate& y) {
        const auto& a = x.model->min_memory_bytes;
        const auto& b = y.model->min_memory_bytes;
        if (a && b) return *a < *b;
        return a.has_value() && !b.has_value();  // absent sizes sort last
    });
    std::vector<const ModelFacts*> comfortable;
    for (const auto& c : fitting)
        if (c.fit == ModelFit::Good) comfortable.push_back(c.model);

    // Fast is the smallest model that fits at all, even tightly. Balanced is the middle
    // comfortable one, the lower of two middles: of four it takes the second, of five the third.
    // Quality is the largest comfortable one. With only tight models, Fast and Balanced share the
    // smallest and Quality stays empty.
    const ModelFacts* fast = fitting.empty() ? nullptr : fitting.front().model;
    const ModelFacts* balanced =
        comfortable.empty() ? fast : comfortable[(comfortable.size() - 1) / 2];
    const ModelFacts* quality = comfortable.empty() ? nullptr : comfortable.back();

    auto row = [&](RecommendationTier tier, const ModelFacts* model, std::string_view key) {
        Recommendation r;
        r.tier = tier;
        if (!model) {
            r.reasons = {"models.why.nothing_fits"};
            return r;
        }
        r.model_id = model->id;
        r.reasons = {std::string(key)};
        if (fitting.size() == 1) r.reasons.emplace_back("models.why.only_one_fits");
        return r;
    };
    return {row(RecommendationTier::Fast, fast, "models.why.fast"),
            row(RecommendationTier::Balanced, balanced, "models.why.balanced"),
            row(RecommendationTier::Quality, quality, "models.why.quality")};
}

// Returns a position in the catalogue: the largest model that is Good, or, when there is none, the
// smallest that is Tight, as that leaves the most room. Strict comparisons keep the earlier entry
// when sizes are equal. Nothing is returned when no model fits.
std::optional<std::size_t> pick_recommended(const std::vector<ModelFacts>& catalog,
                                            const HardwareProfile& profile, MemoryPolicy policy) {
    std::optional<std::size_t> best_good;
    std::optional<std::size_t> best_tight;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& model = catalog[i];
        const ModelFit fit = fit_verdict(model.min_memory_bytes, profile, policy);
        if (fit == ModelFit::Good) {
            const std::uint64_t size = model.min_memory_bytes.value_or(0);
            if (!best_good || size > catalog[*best_good].min_memory_bytes.value_or(0))
                best_good = i;
        } else if (fit == ModelFit::Tight) {
            const std::uint64_t size = model.min_memory_bytes.value_or(kU64Max);
            if (!best_tight || size < catalog[*best_tight].min_memory_bytes.value_or(kU64Max))
                best_tight = i;
        }
    }
    return best_good ? best_good : best_tight;
}

json::Json to_json(const BudgetBreakdown& b) {
    json::Json out = json::Json::object();
    out["total_bytes"] = json::opt(b.total_bytes);
    out["available_bytes"] = json::opt(b.available_bytes);
    out["free_bytes"] = json::opt(b.free_bytes);
    out["reclaimable_bytes"] = json::opt(b.reclaimable_bytes);
    out["recoverable_bytes"] = json::opt(b.recoverable_bytes);
    out["system_reserve_bytes"] = b.system_reserve_bytes;
    out["usable_bytes"] = json::opt(b.usable_bytes);
    out["situation_factor"] = json::f32(b.situation_factor);
    out["capped_by_total_share"] = b.capped_by_total_share;
    out["bytes_if_calm"] = json::opt(b.bytes_if_calm);
    out["memory_pressure"] = std::string(memory_pressure_word(b.memory_pressure));
    out["paging_pressure"] = std::string(paging_pressure_word(b.paging_pressure));
    out["swapout_bytes_per_sec"] = json::opt(b.swapout_bytes_per_sec);
    return out;
}

// The breakdown is nested under its own key through the overload above, so a field added there
// also appears here.
json::Json to_json(const MemoryBudget& budget) {
    json::Json out = json::Json::object();
    out["bytes"] = json::opt(budget.bytes);
    out["basis"] = std::string(budget_basis_word(budget.basis));
    out["reasons"] = budget.reasons;
    out["breakdown"] = to_json(budget.breakdown);
    return out;
}

json::Json to_json(const ModelRequirements& r) {
    json::Json memory = json::Json::object();
    memory["bytes"] = json::opt(r.model_memory.bytes);
    memory["source"] = std::string(estimate_source_word(r.model_memory.source));
    json::Json out = json::Json::object();
    out["model_memory"] = std::move(memory);
    out["recommended_total_ram_bytes"] = json::opt(r.recommended_total_ram_bytes);
    out["recommended_cpu_cores"] = json::opt(r.recommended_cpu_cores);
    out["cpu_architectures"] = r.cpu_architectures;
    out["accelerators"] = accelerators_json(r.accelerators);
    out["vram_for_full_offload_bytes"] = json::opt(r.vram_for_full_offload_bytes);
    out["cpu_only"] = std::string(cpu_only_word(r.cpu_only));
    return out;
}

}  // namespace sorvanel::core
