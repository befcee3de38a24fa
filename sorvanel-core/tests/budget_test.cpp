/*
 * Pins the memory budget and the decisions built on it to exact byte counts, reason keys and JSON
 * text. Most figures follow one chain: available plus recoverable memory, less a system reserve,
 * gives the usable bytes; a policy share of total memory may cap them; a factor for pressure and
 * paging then scales the result. Fit verdicts compare a need with that budget, and assessments,
 * tiers and picks rest on those verdicts. Each test builds its own machine, so none depends on
 * another, but a changed constant early in the chain shifts expected values in many of them.
 */
#include "sorvanel/core/budget.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/units.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace core = sorvanel::core;
using core::BudgetBasis;
using core::kGiB;
using core::MemoryPolicy;
using core::ModelCompatibility;
using core::ModelFit;

namespace {

// Starts from the unknown machine, so paging figures and core counts stay unset unless a test
// fills them in. With paging unknown and pressure normal, the budget factor is 0.95, which
// explains most of the byte counts below.
core::HardwareProfile machine(std::uint64_t total, std::uint64_t available,
                              core::MemoryPressure pressure = core::MemoryPressure::Normal) {
    auto m = core::unknown_machine();
    m.total_memory_bytes = total;
    m.available_memory_bytes = available;
    m.memory_pressure = pressure;
    return m;
}

// Takes the memory need before the file size, while the braces fill the file size first. Both are
// optional 64-bit counts, so swapping them would still compile and would quietly change what the
// tests measure.
core::ModelFacts model(std::string id, std::optional<std::uint64_t> min_memory,
                       std::optional<std::uint64_t> file_size = std::nullopt) {
    return {std::move(id), file_size, min_memory, false};
}

using Reasons = std::vector<std::string>;

}  // namespace

TEST(Budget, BalancedSixteenGiBIsCutToThePolicyShare) {
    const auto b =
        core::memory_budget(machine(16 * kGiB, 12 * kGiB), std::nullopt, MemoryPolicy::Balanced);
    // A tenth of the 17,179,869,184 total, rounded down. Taken from 12,884,901,888 available
    // bytes, it leaves the 11,166,914,970 usable ones.
    EXPECT_EQ(b.breakdown.system_reserve_bytes, 1'717'986'918ULL);
    EXPECT_EQ(b.breakdown.usable_bytes, 11'166'914'970ULL);
    // The share 0.6 is held as a float slightly above 0.6, which gives 10,307,921,920 where exact
    // arithmetic would give 10,307,921,510. Being below the usable bytes, it becomes the base, and
    // the basis therefore names total memory.
    EXPECT_EQ(b.breakdown.bytes_if_calm, 10'307'921'920ULL);
    EXPECT_TRUE(b.breakdown.capped_by_total_share);
    EXPECT_EQ(b.basis, BudgetBasis::TotalMemory);
    EXPECT_EQ(static_cast<double>(b.breakdown.situation_factor), 0.949999988079071);
    // 10,307,921,920 times 0.949999988079071 is 9,792,525,701.12, cut to whole bytes. A factor of
    // exactly 0.95 would give 9,792,525,824, so the float's rounding is part of the expected
    // result.
    EXPECT_EQ(b.bytes, 9'792'525'701ULL);
    EXPECT_EQ(b.reasons,
              (Reasons{"hardware.budget.limited_by_policy_share", "hardware.budget.from_available",
                       "hardware.budget.pressure_normal"}));
}

// The fixed 2 GiB reserve applies because the part derived from 8 GiB of total memory is smaller.
// That leaves 3 - 2 = 1 GiB usable, well under the Safe share of about 3.2 GiB, so the available
// memory sets the basis.
TEST(Budget, SafePolicyBaseReserveBeatsTheDivisor) {
    const auto b =
        core::memory_budget(machine(8 * kGiB, 3 * kGiB), std::nullopt, MemoryPolicy::Safe);
    EXPECT_EQ(b.breakdown.system_reserve_bytes, 2'147'483'648ULL);
    EXPECT_EQ(b.breakdown.usable_bytes, 1'073'741'824ULL);
    EXPECT_FALSE(b.breakdown.capped_by_total_share);
    EXPECT_EQ(b.basis, BudgetBasis::AvailableMemory);
    EXPECT_EQ(b.bytes, 1'020'054'720ULL);
}

TEST(Budget, RecoverableMemoryJoinsThePool) {
    const auto b =
        core::memory_budget(machine(16 * kGiB, 6 * kGiB), 4 * kGiB, MemoryPolicy::Balanced);
    // 6 GiB available and 4 GiB recoverable make 10,737,418,240 bytes; less the reserve of
    // 1,717,986,918 that is 9,019,431,322. This stays under the 10,307,921,920 share, so only the
    // 0.95 factor reduces it further.
    EXPECT_EQ(b.breakdown.usable_bytes, 9'019'431'322ULL);
    EXPECT_EQ(b.bytes, 8'568'459'648ULL);
    EXPECT_EQ(b.breakdown.recoverable_bytes, 4 * kGiB);
    ASSERT_FALSE(b.reasons.empty());
    EXPECT_EQ(b.reasons.front(), "hardware.budget.includes_recoverable");
    // Zero recoverable bytes are recorded but add no reason.
    const auto zero = core::memory_budget(machine(16 * kGiB, 6 * kGiB), 0u, MemoryPolicy::Balanced);
    EXPECT_EQ(zero.reasons.front(), "hardware.budget.from_available");
}

TEST(Budget, WarningPressureScalesTheBase) {
    const auto b = core::memory_budget(machine(16 * kGiB, 12 * kGiB, core::MemoryPressure::Warning),
                                       std::nullopt, MemoryPolicy::Balanced);
    EXPECT_EQ(static_cast<double>(b.breakdown.situation_factor), 0.8500000238418579);
    // The same base as in the calm case, 10,307,921,920, times the float nearest 0.85 is
    // 8,761,733,877.76, again cut and not rounded.
    EXPECT_EQ(b.bytes, 8'761'733'877ULL);
    EXPECT_EQ(b.reasons.back(), "hardware.budget.reduced_memory_pressure");
}

TEST(Budget, AvailableEqualToReserveLeavesNothing) {
    // 1.5 GiB available is exactly the Balanced base reserve, which is larger than a tenth of 8
    // GiB.
    const auto m = machine(8 * kGiB, 1'610'612'736ULL);
    const auto b = core::memory_budget(m, std::nullopt, MemoryPolicy::Balanced);
    EXPECT_EQ(b.breakdown.usable_bytes, 0u);
    // A budget of 0 is a known answer and differs from no budget at all. Hence the verdict is
    // TooLarge for each need below, even for 0 bytes, and not Unknown.
    EXPECT_EQ(b.bytes, 0u);
    EXPECT_EQ(b.reasons.front(), "hardware.budget.reserve_exceeds_available");
    for (std::uint64_t need : {0ULL, 1ULL, 1'000'000ULL})
        EXPECT_EQ(core::fit_verdict(need, m, MemoryPolicy::Balanced), ModelFit::TooLarge);
}

TEST(Budget, UnknownAvailableMemoryGivesNoBudget) {
    auto m = core::unknown_machine();
    m.total_memory_bytes = 16 * kGiB;
    // Recoverable memory cannot stand in for the missing available figure: it is recorded, yet no
    // budget comes out of it. The reserve is still reported, since it needs only the policy and
    // the total.
    const auto b = core::memory_budget(m, 4 * kGiB, MemoryPolicy::Advanced);
    EXPECT_FALSE(b.bytes.has_value());
    EXPECT_EQ(b.basis, BudgetBasis::Unknown);
    EXPECT_EQ(b.reasons, Reasons{"hardware.budget.memory_unknown"});
    EXPECT_EQ(b.breakdown.system_reserve_bytes, 1 * kGiB);
    EXPECT_FALSE(b.breakdown.usable_bytes || b.breakdown.bytes_if_calm ||
                 b.breakdown.available_bytes);
    EXPECT_EQ(b.breakdown.recoverable_bytes, 4 * kGiB);
    EXPECT_FALSE(b.breakdown.capped_by_total_share);
    EXPECT_EQ(core::fit_verdict(1u, m, MemoryPolicy::Advanced), ModelFit::Unknown);
}

TEST(Budget, SaturatesAtTheLargestByteCount) {
    auto m = core::unknown_machine();
    // Adding the recoverable bytes would pass the 64-bit limit, so the pool stops at UINT64_MAX
    // and the 1 GiB reserve comes off that. A wrapped sum would be UINT64_MAX - 6 and leave 6
    // bytes fewer. With no total set, no share can cap the result.
    m.available_memory_bytes = UINT64_MAX - 5;
    m.memory_pressure = core::MemoryPressure::Normal;
    const auto b = core::memory_budget(m, UINT64_MAX, MemoryPolicy::Advanced);
    EXPECT_EQ(b.breakdown.usable_bytes, UINT64_MAX - 1 * kGiB);
    ASSERT_TRUE(b.bytes.has_value());
    // Only a positive value is asked for, as a count this large cannot be scaled by a
    // floating-point factor with every byte kept.
    EXPECT_GT(*b.bytes, 0u);
}

// A rate in pages means nothing without the page size, so either one missing gives Unknown. One
// object is changed step by step, and each check depends on the values left by the steps before
// it.
TEST(Budget, PagingClassNeedsSwapOutsAndPageSize) {
    core::PagingStats p;
    EXPECT_EQ(core::paging_class(p), core::PagingPressure::Unknown);
    p.swapouts_per_sec = 4096.0;
    EXPECT_EQ(core::paging_class(p), core::PagingPressure::Unknown);
    p.page_size_bytes = 4096;  // 16 MiB/s
    EXPECT_EQ(core::paging_class(p), core::PagingPressure::Heavy);
    p.swapouts_per_sec = 256.0;  // 1 MiB/s
    EXPECT_EQ(core::paging_class(p), core::PagingPressure::Light);
    // 255 pages of 4096 bytes fall just short of 1 MiB/s, so the Light limit is inclusive at 256
    // pages.
    p.swapouts_per_sec = 255.0;
    EXPECT_EQ(core::paging_class(p), core::PagingPressure::Idle);
    // Swap-outs are still at the idle rate of 255 here. Page-outs lift the class to Light but not
    // to Heavy, although 32 MiB/s is twice the swap-out rate that counted as Heavy above.
    p.pageouts_per_sec = 8192.0;  // 32 MiB/s of page-outs
    EXPECT_EQ(core::paging_class(p), core::PagingPressure::Light);
}

TEST(Budget, PagingFactorAndKeysApply) {
    auto m = machine(16 * kGiB, 4 * kGiB);
    // A measured rate of zero is better news than no measurement: the factor rises to 1.0, where
    // unknown paging under the same normal pressure gives 0.95.
    m.paging.swapouts_per_sec = 0.0;
    m.paging.page_size_bytes = 4096;
    auto b = core::memory_budget(m, std::nullopt, MemoryPolicy::Balanced);
    EXPECT_EQ(b.breakdown.situation_factor, 1.0f);
    EXPECT_EQ(b.reasons.back(), "hardware.budget.not_paging");
    EXPECT_EQ(b.breakdown.swapout_bytes_per_sec, 0.0);
    // 8192 pages of 4096 bytes are 32 MiB/s of swap-outs, which is Heavy and halves the budget.
    // The paging key takes the last place in the reasons instead of a pressure key.
    m.paging.swapouts_per_sec = 8192.0;
    b = core::memory_budget(m, std::nullopt, MemoryPolicy::Balanced);
    EXPECT_EQ(b.breakdown.situation_factor, 0.5f);
    EXPECT_EQ(b.reasons.back(), "hardware.budget.reduced_paging");
}

TEST(Budget, OrientationBudgetsOfTheTestMachines) {
    // Undoing the 0.95 factor shows the bases: 1.5 GiB for the 4 GB machine and 4.5 GiB for the 8
    // GB one. The larger two are held by the policy share, so the 64 GB figure is four times the
    // 16 GB one.
    const std::vector<std::tuple<std::uint32_t, std::uint64_t>> cases = {{4, 1'530'082'080ULL},
                                                                         {8, 4'590'246'240ULL},
                                                                         {16, 9'792'525'701ULL},
                                                                         {64, 39'170'102'804ULL}};
    for (auto [gb, bytes] : cases)
        EXPECT_EQ(
            core::memory_budget(core::test_machine(gb), std::nullopt, MemoryPolicy::Balanced).bytes,
            bytes)
            << gb << " GB";
}

// The budget is 1,530,082,080 bytes and Good ends at 80 percent of it, exactly 1,224,065,664. Both
// limits are inclusive, so one byte more moves a need from Good to Tight, or from Tight to
// TooLarge.
TEST(BudgetFit, ThresholdsOnTheFourGbMachine) {
    const auto m = core::test_machine(4);
    const auto fit = [&](std::uint64_t need) {
        return core::fit_verdict(need, m, MemoryPolicy::Balanced);
    };
    EXPECT_EQ(fit(1'224'065'664ULL), ModelFit::Good);
    EXPECT_EQ(fit(1'224'065'665ULL), ModelFit::Tight);
    EXPECT_EQ(fit(1'530'082'080ULL), ModelFit::Tight);
    EXPECT_EQ(fit(1'530'082'081ULL), ModelFit::TooLarge);
    EXPECT_EQ(core::fit_verdict(std::nullopt, m, MemoryPolicy::Balanced), ModelFit::Unknown);
}

TEST(BudgetFit, ThresholdsOnTheSixteenGbMachine) {
    const auto m = core::test_machine(16);
    const auto fit = [&](std::uint64_t need) {
        return core::fit_verdict(need, m, MemoryPolicy::Balanced);
    };
    // 80 percent of 9,792,525,701 is 7,834,020,560.8. The fraction is dropped, so the next whole
    // byte is already Tight.
    EXPECT_EQ(fit(7'834'020'560ULL), ModelFit::Good);
    EXPECT_EQ(fit(7'834'020'561ULL), ModelFit::Tight);
    EXPECT_EQ(fit(9'792'525'701ULL), ModelFit::Tight);
    EXPECT_EQ(fit(9'792'525'702ULL), ModelFit::TooLarge);
    EXPECT_EQ(core::model_fit_word(ModelFit::TooLarge), "too_large");
}

TEST(BudgetMemoryClass, SmallTightModelBelongsToFourGb) {
    // A need of 1.4 billion bytes is only Tight on the 4 GB machine. The class 4 is still given
    // when the file is small enough: 1.4 billion bytes passes, while 1.6 billion or an unknown
    // size moves the model up to 8.
    EXPECT_EQ(core::memory_class_gb(model("a", 1'400'000'000ULL, 1'400'000'000ULL)), 4u);
    EXPECT_EQ(core::memory_class_gb(model("a", 1'400'000'000ULL, 1'600'000'000ULL)), 8u);
    EXPECT_EQ(core::memory_class_gb(model("a", 1'400'000'000ULL, std::nullopt)), 8u);
    // At 1.0 billion bytes the need is Good on 4 GB, so the larger file no longer matters.
    EXPECT_EQ(core::memory_class_gb(model("a", 1'000'000'000ULL, 1'600'000'000ULL)), 4u);
    // One byte over the Good limit of the 16 GB machine. Tight is not enough for that class, so
    // the next one, 24, is given.
    EXPECT_EQ(core::memory_class_gb(model("a", 7'834'020'561ULL)), 24u);
    // Too large for any class, which gives the same empty answer as an unknown need.
    EXPECT_EQ(core::memory_class_gb(model("a", 40'000'000'000ULL)), std::nullopt);
    EXPECT_EQ(core::memory_class_gb(model("a", std::nullopt)), std::nullopt);
}

TEST(BudgetRequirements, RecommendedRamIsTheNextSize) {
    const auto m = core::test_machine(16);
    // The expected sizes match the need plus 4 GiB, raised to the next common size: 5 + 4 = 9
    // gives 16, and 4 + 4 = 8 stays at 8.
    auto ram = [&](std::uint64_t bytes) {
        return core::model_requirements(std::nullopt, {bytes, core::EstimateSource::Planned},
                                        std::nullopt, m)
            .recommended_total_ram_bytes;
    };
    EXPECT_EQ(ram(5 * kGiB), 16 * kGiB);
    EXPECT_EQ(ram(4 * kGiB), 8 * kGiB);
    EXPECT_EQ(ram(0), 4 * kGiB);
    // 61 + 4 = 65 GiB is past the common sizes, so whole GiB are used from here. One extra byte
    // therefore costs a full GiB, giving 66.
    EXPECT_EQ(ram(61 * kGiB), 65 * kGiB);
    EXPECT_EQ(ram(61 * kGiB + 1), 66 * kGiB);
    // Neither the added headroom nor the rounding may wrap, or a huge need would be answered with
    // a small memory size.
    EXPECT_EQ(ram(UINT64_MAX - 1), UINT64_MAX);
    EXPECT_FALSE(
        core::model_requirements(std::nullopt, {}, std::nullopt, m).recommended_total_ram_bytes);
}

// The file size alone moves the core count and the CPU verdict, with steps at 2 GiB and 5 GiB. The
// first value is one byte under 2 GiB, and the next two lie exactly on the limits, which belong to
// the slower side.
TEST(BudgetRequirements, FileSizeSetsCoresCpuVerdictAndOffload) {
    auto m = core::test_machine(16);
    auto r = core::model_requirements(2'147'483'647ULL, {}, 100u, m);
    EXPECT_EQ(r.recommended_cpu_cores, 4u);
    EXPECT_EQ(r.cpu_only, core::CpuOnlyVerdict::Comfortable);
    // The third argument is added to the file size: 2,147,483,647 + 100. When it is absent, as in
    // the next call, the file size stands alone.
    EXPECT_EQ(r.vram_for_full_offload_bytes, 2'147'483'747ULL);
    r = core::model_requirements(2'147'483'648ULL, {}, std::nullopt, m);
    EXPECT_EQ(r.recommended_cpu_cores, 6u);
    EXPECT_EQ(r.cpu_only, core::CpuOnlyVerdict::Slow);
    EXPECT_EQ(r.vram_for_full_offload_bytes, 2'147'483'648ULL);
    r = core::model_requirements(5'368'709'120ULL, {}, std::nullopt, m);
    EXPECT_EQ(r.recommended_cpu_cores, 8u);
    EXPECT_EQ(r.cpu_only, core::CpuOnlyVerdict::Impractical);
    // Without a file size the extra 100 bytes are not reported as a total, since that would look
    // like a full figure. Architecture and accelerators come from the machine and stay filled in.
    r = core::model_requirements(std::nullopt, {}, 100u, m);
    EXPECT_FALSE(r.recommended_cpu_cores || r.vram_for_full_offload_bytes);
    EXPECT_EQ(r.cpu_only, core::CpuOnlyVerdict::Unknown);
    EXPECT_EQ(r.cpu_architectures, std::vector<std::string>{"x86_64"});
    EXPECT_EQ(r.accelerators, m.accelerators);
    // With unified memory there is no separate video memory to size, so the offload figure is
    // empty even for a known file.
    m.unified_memory = true;
    EXPECT_FALSE(core::model_requirements(1u, {}, std::nullopt, m).vram_for_full_offload_bytes);
    EXPECT_EQ(
        core::json::dump_compact(core::to_json(core::model_requirements(1u, {}, std::nullopt, m))),
        R"({"model_memory":{"bytes":null,"source":"unknown"},"recommended_total_ram_bytes":null,)"
        R"("recommended_cpu_cores":4,"cpu_architectures":["x86_64"],"accelerators":["cpu"],)"
        R"("vram_for_full_offload_bytes":null,"cpu_only":"comfortable"})");
}

// Performance plus efficiency cores come first, then the physical count, then the logical one, and
// 2 threads if none is known. Two cores are normally kept free, and the result does not fall below
// 1. The machine object is changed in place, so the order of the checks matters.
TEST(BudgetThreads, FollowTheCoreCounts) {
    auto m = core::unknown_machine();
    EXPECT_EQ(core::recommended_threads(m), 2u);
    m.cpu_cores_logical = 8;
    m.cpu_cores_physical = 4;
    // The physical count of 4 wins over 8 logical cores: 4 - 2 = 2.
    EXPECT_EQ(core::recommended_threads(m), 2u);
    m.cpu_cores_physical = 16;
    EXPECT_EQ(core::recommended_threads(m), 14u);
    m.cpu_cores_physical.reset();
    EXPECT_EQ(core::recommended_threads(m), 6u);
    m.cpu_cores_logical = 2;
    // Two logical cores are both used, whereas three give 3 - 2 = 1, so the result does not simply
    // grow with the count.
    EXPECT_EQ(core::recommended_threads(m), 2u);
    m.cpu_cores_logical = 1;
    EXPECT_EQ(core::recommended_threads(m), 1u);
    m.cpu_cores_logical = 3;
    EXPECT_EQ(core::recommended_threads(m), 1u);
    m.cpu_cores_logical.reset();
    m.cpu_cores_physical = 0;
    // A reported count of zero is raised to 1 instead of wrapping below zero.
    EXPECT_EQ(core::recommended_threads(m), 1u);
    m.cpu_cores_performance = 6;
    m.cpu_cores_efficiency = 4;
    // 6 + 4 - 2 = 8; the physical count of 0 is no longer looked at.
    EXPECT_EQ(core::recommended_threads(m), 8u);
    m.cpu_cores_performance = 0;
    EXPECT_EQ(core::recommended_threads(m), 1u);  // falls through to the physical count
}

TEST(BudgetThreads, HugeCoreCountsSaturateInsteadOfWrapping) {
    auto m = core::unknown_machine();
    m.cpu_cores_performance = UINT32_MAX;
    m.cpu_cores_efficiency = 2;
    // A 32-bit sum of UINT32_MAX and 2 would wrap to 1. Capping the sum first and then keeping two
    // cores free would give UINT32_MAX - 2, so this also fixes how the steps combine.
    EXPECT_EQ(core::recommended_threads(m), UINT32_MAX);
    m.cpu_cores_efficiency = UINT32_MAX;
    EXPECT_EQ(core::recommended_threads(m), UINT32_MAX);
}

TEST(BudgetAssess, ComfortableModelFromCatalog) {
    // 5,000,000,000 is under the Good limit of 7,834,020,560 for this machine, hence Compatible.
    auto facts = model("m1", 5'000'000'000ULL);
    facts.languages_undocumented = true;
    const auto a = core::assess_fit({}, facts, core::test_machine(16), MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::Compatible);
    EXPECT_EQ(a.required_bytes, 5'000'000'000ULL);
    EXPECT_EQ(a.required_source, core::EstimateSource::Catalog);
    EXPECT_EQ(a.budget_now_bytes, 9'792'525'701ULL);
    EXPECT_EQ(a.budget_if_calm_bytes, 10'307'921'920ULL);
    // No recoverable bytes were given, so there is no unload case to report.
    EXPECT_FALSE(a.budget_after_unload_bytes.has_value());
    EXPECT_EQ(a.model_id, "m1");
    // The order is part of the result: the verdict first, then the budget's own reasons, then the
    // source of the estimate, and last the note about languages.
    EXPECT_EQ(
        a.reasons,
        (Reasons{"models.reason.fits_comfortably", "hardware.budget.limited_by_policy_share",
                 "hardware.budget.from_available", "hardware.budget.pressure_normal",
                 "models.reason.estimate_from_catalog", "models.reason.languages_undocumented"}));
}

TEST(BudgetAssess, MeasuredBeatsPlannedBeatsCatalog) {
    const auto m = core::test_machine(16);
    core::FitInputs in;
    // Lies between the Good limit of 7,834,020,560 and the budget of 9,792,525,701, so the verdict
    // is Limited. The catalogue need of 1 byte would have been Compatible, which shows that the
    // planned figure was used.
    in.planned_bytes = 9'000'000'000ULL;
    in.planned_context = 8192;
    in.smallest_context = 2048;
    auto a = core::assess_fit(in, model("m", 1u), m, MemoryPolicy::Balanced);
    EXPECT_EQ(a.required_source, core::EstimateSource::Planned);
    EXPECT_EQ(a.compatibility, ModelCompatibility::Limited);
    EXPECT_EQ(a.reasons.front(), "models.reason.close_to_budget");
    EXPECT_EQ(a.reasons.back(), "models.reason.estimate_planned");
    EXPECT_EQ(a.planned_context, 8192u);
    EXPECT_EQ(a.reduced_context, 2048u);
    // The planned bytes stay set, so the measured figure has to win by rank and not because it is
    // the only one.
    in.measured_bytes = 1u;
    a = core::assess_fit(in, model("m", 1u), m, MemoryPolicy::Balanced);
    EXPECT_EQ(a.required_source, core::EstimateSource::Measured);
    EXPECT_EQ(a.reasons.back(), "models.reason.estimate_measured");
}

TEST(BudgetAssess, ReducedContextUnloadPressureAndOverBudget) {
    core::FitInputs in;
    // Over the budget of 9,792,525,701, while the 9,000,000,000 needed at the smallest context is
    // within it.
    in.planned_bytes = 10'000'000'000ULL;
    in.smallest_context_bytes = 9'000'000'000ULL;
    auto a = core::assess_fit(in, model("m", std::nullopt), core::test_machine(16),
                              MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::ReducedContext);
    EXPECT_EQ(a.reasons.front(), "models.reason.fits_with_reduced_context");

    // 16 kGiB with 6 kGiB available; unloading 4 kGiB gives 8,568,459,648.
    const auto busy = machine(16 * kGiB, 6 * kGiB);
    in = {};
    // The budget now is 6 GiB less the reserve, times 0.95, or about 4.49 billion bytes, too
    // little for this need. With the 4 GiB unloaded it becomes 8,568,459,648, which is enough.
    in.planned_bytes = 8'000'000'000ULL;
    in.recoverable_bytes = 4 * kGiB;
    a = core::assess_fit(in, model("m", std::nullopt), busy, MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::MemoryPressure);
    EXPECT_EQ(a.reasons.front(), "models.reason.fits_after_unload");
    EXPECT_EQ(a.budget_after_unload_bytes, 8'568'459'648ULL);
    EXPECT_EQ(a.recoverable_bytes, 4 * kGiB);

    const auto critical = machine(16 * kGiB, 12 * kGiB, core::MemoryPressure::Critical);
    in = {};
    in.planned_bytes = 8'000'000'000ULL;
    a = core::assess_fit(in, model("m", std::nullopt), critical, MemoryPolicy::Balanced);
    // Critical pressure halves the base: 10,307,921,920 / 2. The need of 8,000,000,000 is over
    // this but under the calm figure, so pressure is named as the cause and not the size of the
    // model.
    EXPECT_EQ(a.budget_now_bytes, 5'153'960'960ULL);
    EXPECT_EQ(a.compatibility, ModelCompatibility::MemoryPressure);
    EXPECT_EQ(a.reasons.front(), "models.reason.blocked_by_pressure");

    in.planned_bytes = 20'000'000'000ULL;
    // Over the calm figure of 10,307,921,920 even at the smallest context, so waiting for lower
    // pressure would not help.
    in.smallest_context_bytes = 11'000'000'000ULL;
    a = core::assess_fit(in, model("m", std::nullopt), critical, MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::TooLarge);
    EXPECT_EQ(a.reasons.front(), "models.reason.over_budget");
    // The smaller need at the smallest context is what the calm test weighs.
    in.smallest_context_bytes = 10'000'000'000ULL;
    a = core::assess_fit(in, model("m", std::nullopt), critical, MemoryPolicy::Balanced);
    EXPECT_EQ(a.reasons.front(), "models.reason.blocked_by_pressure");
}

TEST(BudgetAssess, ZeroBudgetGoesStraightToUnloadAndCalmTests) {
    // The available 1.5 GiB equals the Balanced reserve, so the budget now is 0.
    const auto full = machine(8 * kGiB, 1'610'612'736ULL);
    core::FitInputs in;
    in.planned_bytes = 0;  // even a need of 0 is not "comfortable" on a budget of 0
    // Keeps the reduced-context path in the test: 0 bytes would fit a budget of 0 there too, but
    // that path is passed over, and the calm test gives the answer.
    in.smallest_context_bytes = 0;
    auto a = core::assess_fit(in, model("m", std::nullopt), full, MemoryPolicy::Balanced);
    EXPECT_EQ(a.budget_now_bytes, 0u);
    EXPECT_EQ(a.compatibility, ModelCompatibility::MemoryPressure);
    EXPECT_EQ(a.reasons.front(), "models.reason.blocked_by_pressure");
    in.planned_bytes = 1'000'000'000ULL;
    in.smallest_context_bytes.reset();
    // The reserve is already covered by available memory, so all 4 GiB become usable, about 4.08
    // billion bytes after the factor. That holds the need of 1,000,000,000.
    in.recoverable_bytes = 4 * kGiB;
    a = core::assess_fit(in, model("m", std::nullopt), full, MemoryPolicy::Balanced);
    EXPECT_EQ(a.reasons.front(), "models.reason.fits_after_unload");
    // With nothing to unload and no usable bytes even when calm, no later test can succeed.
    in.recoverable_bytes.reset();
    a = core::assess_fit(in, model("m", std::nullopt), full, MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::TooLarge);
}

TEST(BudgetAssess, UnknownsAndUnsupportedArchitecture) {
    core::FitInputs in;
    // Checked ahead of memory: the need of 1 byte would fit easily, yet the architecture decides
    // the verdict.
    in.architecture_supported = false;
    auto a = core::assess_fit(in, model("m", 1u), core::test_machine(16), MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::UnsupportedArchitecture);
    EXPECT_EQ(a.reasons.front(), "models.reason.architecture_unsupported");
    a = core::assess_fit({}, model("m", std::nullopt), core::test_machine(16),
                         MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::Unknown);
    EXPECT_EQ(a.reasons.front(), "models.reason.model_unknown");
    EXPECT_EQ(a.reasons.back(),
              "hardware.budget.pressure_normal");  // no source key for an unknown need
    a = core::assess_fit({}, model("m", 1u), core::unknown_machine(), MemoryPolicy::Balanced);
    EXPECT_EQ(a.compatibility, ModelCompatibility::Unknown);
    // The need is known here, so its source key remains, and the single budget reason explains why
    // no verdict was possible.
    EXPECT_EQ(a.reasons, (Reasons{"models.reason.machine_unknown", "hardware.budget.memory_unknown",
                                  "models.reason.estimate_from_catalog"}));
    EXPECT_EQ(core::compatibility_word(ModelCompatibility::UnsupportedArchitecture),
              "unsupported_architecture");
}

TEST(BudgetTiers, PickFastBalancedAndQuality) {
    // 16 GB machine: Good up to 7,834,020,560, Tight up to 9,792,525,701.
    const std::vector<core::ModelFacts> catalog = {
        model("big", 20'000'000'000ULL), model("c", 6'000'000'000ULL),
        model("a", 2'000'000'000ULL),    model("none", std::nullopt),
        model("d", 9'000'000'000ULL),    model("b", 4'000'000'000ULL)};
    const auto tiers =
        core::recommend_tiers(catalog, core::test_machine(16), MemoryPolicy::Balanced);
    ASSERT_EQ(tiers.size(), 3u);
    EXPECT_EQ(tiers[0].tier, core::RecommendationTier::Fast);
    EXPECT_EQ(tiers[0].model_id, "a");
    EXPECT_EQ(tiers[0].reasons, Reasons{"models.why.fast"});
    EXPECT_EQ(tiers[1].model_id, "b");
    EXPECT_EQ(tiers[1].reasons, Reasons{"models.why.balanced"});
    EXPECT_EQ(tiers[2].model_id, "c");
    EXPECT_EQ(tiers[2].reasons, Reasons{"models.why.quality"});
    // The result is an index into the catalogue as passed in, not into a sorted list. It points at
    // c, the largest Good model.
    EXPECT_EQ(core::pick_recommended(catalog, core::test_machine(16), MemoryPolicy::Balanced), 1u);
}

TEST(BudgetTiers, OneGoodModelFillsEveryTier) {
    const std::vector<core::ModelFacts> catalog = {model("only", 1'000'000'000ULL),
                                                   model("huge", 99'000'000'000ULL)};
    const auto tiers =
        core::recommend_tiers(catalog, core::test_machine(4), MemoryPolicy::Balanced);
    // One model may fill several rows, and the added second reason tells the reader why the
    // choices are the same.
    for (const auto& row : tiers) {
        EXPECT_EQ(row.model_id, "only");
        ASSERT_EQ(row.reasons.size(), 2u);
        EXPECT_EQ(row.reasons[1], "models.why.only_one_fits");
    }
    EXPECT_EQ(tiers[2].reasons[0], "models.why.quality");
}

TEST(BudgetTiers, OneTightModelLeavesQualityEmpty) {
    // 1.4 billion bytes lies between the Good limit of 1,224,065,664 and the budget of
    // 1,530,082,080. A Tight model may serve as Fast and Balanced, but Quality is left empty.
    const std::vector<core::ModelFacts> catalog = {model("tight", 1'400'000'000ULL)};
    const auto tiers =
        core::recommend_tiers(catalog, core::test_machine(4), MemoryPolicy::Balanced);
    EXPECT_EQ(tiers[0].model_id, "tight");
    EXPECT_EQ(tiers[0].reasons, (Reasons{"models.why.fast", "models.why.only_one_fits"}));
    EXPECT_EQ(tiers[1].model_id, "tight");
    EXPECT_EQ(tiers[1].reasons, (Reasons{"models.why.balanced", "models.why.only_one_fits"}));
    EXPECT_FALSE(tiers[2].model_id.has_value());
    EXPECT_EQ(tiers[2].reasons, Reasons{"models.why.nothing_fits"});
    // The single pick also accepts a Tight model when there is no Good one.
    EXPECT_EQ(core::pick_recommended(catalog, core::test_machine(4), MemoryPolicy::Balanced), 0u);
}

TEST(BudgetTiers, NothingFits) {
    const auto tiers = core::recommend_tiers({model("x", 99'000'000'000ULL)}, core::test_machine(4),
                                             MemoryPolicy::Balanced);
    // Rows without a model are still returned, each with its reason, so a caller can show all
    // tiers. An empty catalogue behaves alike, which makes reading row 0 below valid.
    for (const auto& row : tiers) {
        EXPECT_FALSE(row.model_id.has_value());
        EXPECT_EQ(row.reasons, Reasons{"models.why.nothing_fits"});
    }
    EXPECT_FALSE(
        core::recommend_tiers({}, core::test_machine(4), MemoryPolicy::Balanced)[0].model_id);
    // No pick is an empty optional, which keeps it apart from index 0, a real position.
    EXPECT_FALSE(core::pick_recommended({}, core::test_machine(4), MemoryPolicy::Balanced));
}

TEST(BudgetTiers, EvenComfortableListTakesTheLowerMiddleAndSortIsStable) {
    // p and r need the same 3,000,000,000 bytes, so the stable sort keeps p before r.
    const std::vector<core::ModelFacts> catalog = {
        model("p", 3'000'000'000ULL), model("q", 1'000'000'000ULL), model("r", 3'000'000'000ULL),
        model("s", 2'000'000'000ULL)};
    const auto tiers =
        core::recommend_tiers(catalog, core::test_machine(16), MemoryPolicy::Balanced);
    EXPECT_EQ(tiers[0].model_id, "q");
    EXPECT_EQ(tiers[1].model_id, "s");  // q, s, p, r → index 1
    // Quality takes the last entry of the sorted list, which is r, while the single pick below
    // settles the same tie in favour of p. The two functions can thus name different models of
    // equal size.
    EXPECT_EQ(tiers[2].model_id, "r");
    // Among equal largest Good sizes the earliest in catalogue order wins.
    EXPECT_EQ(core::pick_recommended(catalog, core::test_machine(16), MemoryPolicy::Balanced), 0u);
}

TEST(BudgetTiers, TightPickPrefersTheSmallest) {
    // All three are Tight on this machine, where Good ends at 1,224,065,664. The smallest leaves
    // the most room; t1 and t3 are equal, and the earlier index 1 is returned.
    const std::vector<core::ModelFacts> catalog = {model("t2", 1'500'000'000ULL),
                                                   model("t1", 1'300'000'000ULL),
                                                   model("t3", 1'300'000'000ULL)};
    EXPECT_EQ(core::pick_recommended(catalog, core::test_machine(4), MemoryPolicy::Balanced), 1u);
}

TEST(BudgetJson, MatchesGoldenTextOfBalancedSixteenGb) {
    const auto b =
        core::memory_budget(core::test_machine(16), std::nullopt, MemoryPolicy::Balanced);
    EXPECT_EQ(
        core::json::dump_compact(core::to_json(b)),
        R"({"bytes":9792525701,"basis":"total_memory","reasons":["hardware.budget.limited_by_policy_share",)"
        R"("hardware.budget.from_available","hardware.budget.pressure_normal"],"breakdown":{)"
        R"("total_bytes":17179869184,"available_bytes":12884901888,"free_bytes":null,"reclaimable_bytes":null,)"
        R"("recoverable_bytes":null,"system_reserve_bytes":1717986918,"usable_bytes":11166914970,)"
        R"("situation_factor":0.95,"capped_by_total_share":true,"bytes_if_calm":10307921920,)"
        R"("memory_pressure":"normal","paging_pressure":"unknown","swapout_bytes_per_sec":null}})");
}

TEST(BudgetJson, WritesUnknownBudgetAndWarningFactor) {
    // With nothing known about the machine, the Safe reserve of 2 GiB and the factor of 0.95 are
    // still written. Only figures that need a measurement are null, so a reader must test bytes
    // and not the breakdown for a usable budget.
    auto b = core::memory_budget(core::unknown_machine(), std::nullopt, MemoryPolicy::Safe);
    EXPECT_EQ(
        core::json::dump_compact(core::to_json(b)),
        R"({"bytes":null,"basis":"unknown","reasons":["hardware.budget.memory_unknown"],"breakdown":{)"
        R"("total_bytes":null,"available_bytes":null,"free_bytes":null,"reclaimable_bytes":null,)"
        R"("recoverable_bytes":null,"system_reserve_bytes":2147483648,"usable_bytes":null,)"
        R"("situation_factor":0.95,"capped_by_total_share":false,"bytes_if_calm":null,)"
        R"("memory_pressure":"unknown","paging_pressure":"unknown","swapout_bytes_per_sec":null}})");
    b = core::memory_budget(machine(16 * kGiB, 12 * kGiB, core::MemoryPressure::Warning),
                            std::nullopt, MemoryPolicy::Balanced);
    // Widening the float to a double before writing would show 0.8500000238418579 here.
    EXPECT_EQ(core::to_json(b)["breakdown"]["situation_factor"].dump(), "0.85");
}

TEST(BudgetPolicy, FiguresFollowTheSteps) {
    // Compared as doubles to catch a change in the stored type: 0.4 and 0.6 have no exact binary
    // form, so a float and a double differ. 0.75 is exact in both.
    EXPECT_EQ(static_cast<double>(core::policy_figures(MemoryPolicy::Safe).share),
              0.4000000059604645);
    EXPECT_EQ(static_cast<double>(core::policy_figures(MemoryPolicy::Balanced).share),
              0.6000000238418579);
    EXPECT_EQ(static_cast<double>(core::policy_figures(MemoryPolicy::Advanced).share), 0.75);
    // 2 GiB for Safe less 1.5 GiB for Balanced.
    EXPECT_EQ(core::policy_figures(MemoryPolicy::Safe).base_reserve -
                  core::policy_figures(MemoryPolicy::Balanced).base_reserve,
              512ULL * 1024 * 1024);
}

TEST(BudgetConcurrency, SameVerdictsFromTwoThreads) {
    const auto m = core::test_machine(16);
    std::optional<std::uint64_t> other;
    // The lambda captures by reference, so m and other must outlive the thread. Both calls only
    // read m, and they may overlap because this thread computes its own budget before the join.
    std::thread t(
        [&] { other = core::memory_budget(m, std::nullopt, MemoryPolicy::Balanced).bytes; });
    const auto mine = core::memory_budget(m, std::nullopt, MemoryPolicy::Balanced).bytes;
    // Has to come before other is read: the join makes the thread's write visible here and
    // prevents a data race.
    t.join();
    EXPECT_EQ(mine, other);
}
