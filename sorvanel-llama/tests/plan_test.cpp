/*
 * Checks how a load plan for a model is computed, adjusted, shrunk and shown. plan_load turns a
 * model record, optional header facts, a hardware profile, a performance profile, a memory policy
 * and a risk choice into a LoadPlan, or throws a CoreError when memory does not suffice.
 * apply_overrides, plan_offload and shrink_plan each take a finished plan and return a changed
 * one, and load_plan_preview_json writes one out. The helpers pin one model and a machine whose
 * budget is an exact byte count, so the expected figures can be worked out by hand. Each test
 * builds its own plans, so the tests need no particular order.
 */
#include "sorvanel/llama/plan.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/models/gguf_estimate.hpp"
#include "sorvanel/models/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace sorvanel::llama::runtime {
namespace {

using core::AcceleratorKind;
using core::ErrorKind;
using core::MemoryPolicy;
using core::PerformanceProfile;
using models::gguf::GgufFacts;
using models::store::InstalledModel;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kModelFile = 4'920'000'000;
// Follows from worked_facts: 14 caching blocks × 16 heads × (128 + 128) values × 2 bytes for f16 =
// 114,688. A q8_0 cache is counted at half of this, 57,344 bytes per token. Changing the facts
// means recomputing this figure and the tables built on it.
constexpr std::uint64_t kWorkedPerToken = 114'688;

// The context length is unset by default, so a limit then comes only from the header facts. Tests
// that plan without a header pass one here to show that the record is used instead.
InstalledModel installed(std::optional<std::uint64_t> file_size = kModelFile,
                         std::optional<std::uint32_t> context_length = std::nullopt) {
    InstalledModel model;
    model.descriptor.id = "m";
    model.descriptor.name = "M";
    model.descriptor.file_size_bytes = file_size;
    model.descriptor.context_length = context_length;
    return model;
}

// 27 blocks (28 layers), 14 of them with a cache of their own, each 16 heads
// of 128 keys and 128 values: 114,688 bytes per token, no fixed state.
GgufFacts worked_facts() {
    GgufFacts facts;
    facts.architecture = "llama";
    facts.block_count = 27;
    // Blocks that reuse another block's cache add nothing per token: 27 − 13 leaves the 14 that
    // count.
    facts.shared_kv_layers = 13;
    facts.head_count = 16;
    facts.head_count_kv = 16;
    facts.key_length = 128;
    facts.value_length = 128;
    facts.context_length = 32768;
    return facts;
}

// A calm machine whose balanced budget is exactly `budget` bytes: no total to
// cap it, normal pressure and idle paging leave available − 1.5 GiB.
core::HardwareProfile machine_with_budget(std::uint64_t budget) {
    core::HardwareProfile machine = core::unknown_machine();
    // The balanced policy takes this reserve off the available memory, so adding it first makes
    // the two cancel and leaves exactly `budget`.
    machine.available_memory_bytes =
        budget + core::policy_figures(MemoryPolicy::Balanced).base_reserve;
    machine.memory_pressure = core::MemoryPressure::Normal;
    machine.paging.swapouts_per_sec = 0.0;
    machine.paging.page_size_bytes = 4096;
    return machine;
}

const Strings kBudgetReasons = {"hardware.budget.from_available", "hardware.budget.pressure_normal",
                                "hardware.budget.not_paging"};

// The planner's own notes, without the budget's reasons and the common prefix.
Strings runtime_notes(const LoadPlan& plan) {
    // Stripping the prefix keeps the expected lists short. Notes with another prefix, such as the
    // budget's reasons, are dropped, so a test that cares about those must compare `notes` itself.
    constexpr std::string_view kPrefix = "runtime.note.";
    Strings out;
    for (const auto& note : plan.notes)
        if (note.starts_with(kPrefix)) out.push_back(note.substr(kPrefix.size()));
    return out;
}

// Plans the worked model under the balanced policy. Risk is declined unless a test accepts it, so
// a budget that is too small throws from here.
LoadPlan plan(std::uint64_t budget, PerformanceProfile profile, AcceptRisk risk = AcceptRisk::No,
              const std::optional<GgufFacts>& facts = worked_facts()) {
    return plan_load(installed(), facts, machine_with_budget(budget), profile,
                     MemoryPolicy::Balanced, risk);
}

// Passes only if the call throws a CoreError with this kind and exactly this message. A call that
// returns is recorded as a failure without ending the test, and another type of exception is not
// caught here. The wording is part of what is checked, so rewording a refusal means editing the
// tests.
void expect_refusal(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected a refusal: " << message;
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::InsufficientMemory);
        EXPECT_EQ(error.message(), message);
    }
}

TEST(PlanLoad, WorkedExamplesOfTheModelOnACpuMachine) {
    // The tables below rest on these three figures. ASSERT ends the test here if one of them
    // moves, instead of reporting a mismatch in every row.
    ASSERT_EQ(models::gguf::kv_bytes_per_token(worked_facts()), kWorkedPerToken);
    ASSERT_EQ(models::gguf::fixed_state_bytes(worked_facts()), 0u);
    ASSERT_EQ(core::memory_budget(machine_with_budget(5'400'000'000), std::nullopt,
                                  MemoryPolicy::Balanced)
                  .bytes,
              5'400'000'000u);

    // Each estimate is file + cache + a fixed reserve of 335,544,320 bytes, so the model needs
    // 5,255,544,320 bytes before its first token. The fitting context is what the rest of the
    // budget holds at the chosen cache type, rounded down to a multiple of 256. First row:
    // 8,589,934,592 − 5,255,544,320 = 3,334,390,272 bytes, which at 114,688 each hold 29,073
    // tokens, so 28,928.
    struct Row {
        std::uint64_t budget;
        PerformanceProfile profile;
        AcceptRisk risk;
        std::uint32_t context;
        KvCacheType type;
        std::uint64_t kv_cache_bytes;
        std::uint64_t estimated;
        std::uint32_t fitting;
        Strings notes;
    };
    // Second row: eco halves the cost per token, so 20,698 tokens fit, rounded to 20,480, while
    // its target stays 2048. Third row: 144,455,680 bytes are left, enough for 1259 f16 tokens
    // (1024 rounded) or 2519 q8_0 tokens (2304 rounded). Neither reaches the target of 4096, and
    // q8_0 is taken because it holds more. Fourth row: the budget is below the bare need, so
    // nothing fits and the accepted risk forces the 512-token minimum with an f16 cache.
    const std::vector<Row> rows = {
        {8'589'934'592,
         PerformanceProfile::Balanced,
         AcceptRisk::No,
         4096,
         KvCacheType::F16,
         469'762'048,
         5'725'306'368,
         28928,
         {}},
        {6'442'450'944,
         PerformanceProfile::Eco,
         AcceptRisk::No,
         2048,
         KvCacheType::Q8_0,
         117'440'512,
         5'372'984'832,
         20480,
         {"kv_cache_quantised"}},
        {5'400'000'000,
         PerformanceProfile::Balanced,
         AcceptRisk::No,
         2304,
         KvCacheType::Q8_0,
         132'120'576,
         5'387'664'896,
         2304,
         {"kv_cache_quantised_for_context", "context_reduced_for_memory"}},
        {5'000'000'000,
         PerformanceProfile::Balanced,
         AcceptRisk::Yes,
         512,
         KvCacheType::F16,
         58'720'256,
         5'314'264'576,
         0,
         {"over_budget_accepted", "context_reduced_for_memory", "minimum_context_forced"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.budget);
        const LoadPlan p = plan(row.budget, row.profile, row.risk);
        EXPECT_EQ(p.context_length, row.context);
        EXPECT_EQ(p.kv_cache_type, row.type);
        EXPECT_EQ(p.kv_cache_bytes, row.kv_cache_bytes);
        EXPECT_EQ(p.estimated_total_bytes, row.estimated);
        EXPECT_EQ(p.fitting_context, row.fitting);
        EXPECT_EQ(p.memory_budget_bytes, row.budget);
        EXPECT_EQ(runtime_notes(p), row.notes);
        // The budget's reasons come first in the notes, ahead of the planner's own.
        EXPECT_EQ(Strings(p.notes.begin(), p.notes.begin() + 3), kBudgetReasons);
    }

    // The fourth row's budget again, now without accepting the risk. The message counts in units
    // of 1,048,576 bytes and rounds down: 5,255,544,320 gives 5012 and 5,000,000,000 gives 4768.
    expect_refusal([] { plan(5'000'000'000, PerformanceProfile::Balanced); },
                   "m needs at least 5012 MB, but on this machine the balanced memory policy "
                   "can offer only 4768 MB right now");
}

// Compares the whole plan at once, so fields that the table above leaves out, such as the batch
// sizes and the target context, are pinned too.
TEST(PlanLoad, FirstWorkedRowFillsEveryField) {
    LoadPlan expected;
    expected.model_bytes = kModelFile;
    expected.fixed_state_bytes = 0;
    expected.kv_bytes_per_token = kWorkedPerToken;
    expected.kv_cache_type = KvCacheType::F16;
    expected.kv_cache_bytes = 469'762'048;
    expected.memory_budget_bytes = 8'589'934'592;
    expected.estimated_total_bytes = 5'725'306'368;
    expected.target_context = 4096;
    expected.fitting_context = 28928;
    expected.context_length = 4096;
    // One more than the block count of 27.
    expected.total_layers = 28;
    expected.gpu_layers = 0;
    expected.threads = 2;  // nothing known about the cores
    expected.batch_size = 512;
    expected.ubatch_size = 128;
    expected.flash_attention = true;
    expected.unified_memory = false;
    expected.profile = PerformanceProfile::Balanced;
    expected.accelerator = AcceleratorKind::Cpu;
    expected.notes = kBudgetReasons;
    EXPECT_EQ(plan(8'589'934'592, PerformanceProfile::Balanced), expected);
}

TEST(PlanLoad, WithoutHeaderFactsPlansFromTheModelRecord) {
    core::HardwareProfile metal = machine_with_budget(16 * kGiB);
    metal.accelerators = {AcceleratorKind::Cpu, AcceleratorKind::Metal};

    // Without header facts the record's 1024 tokens cap the balanced target of 4096. No cost per
    // token is known, so cache size and fitting context stay empty and the estimate is only file
    // plus reserve.
    const LoadPlan p =
        plan_load(installed(kModelFile, 1024), std::nullopt, metal, PerformanceProfile::Balanced,
                  MemoryPolicy::Balanced, AcceptRisk::No);
    EXPECT_EQ(p.context_length, 1024u);
    EXPECT_EQ(p.target_context, 1024u);
    EXPECT_EQ(p.kv_bytes_per_token, std::nullopt);
    EXPECT_EQ(p.kv_cache_bytes, std::nullopt);
    EXPECT_EQ(p.fitting_context, std::nullopt);
    EXPECT_EQ(p.total_layers, std::nullopt);
    EXPECT_EQ(p.estimated_total_bytes, kModelFile + kPlanReserveBytes);
    EXPECT_EQ(p.accelerator, AcceleratorKind::Metal);
    // Metal offloads every layer even when the count is unknown, and this number stands in for
    // "all of them".
    EXPECT_EQ(p.gpu_layers, 65535u);
    EXPECT_EQ(runtime_notes(p), (Strings{"unknown_architecture", "metal_full_offload"}));

    // Neither the header nor the record gives a limit, nor a size.
    const LoadPlan bare =
        plan_load(installed(std::nullopt), std::nullopt, metal, PerformanceProfile::Performance,
                  MemoryPolicy::Balanced, AcceptRisk::No);
    // The performance profile aims at 8192 tokens when the cache cost is known. With an unknown
    // architecture and no limit given, the plan stays at 2048.
    EXPECT_EQ(bare.context_length, 2048u);
    EXPECT_EQ(bare.model_bytes, std::nullopt);
    EXPECT_EQ(bare.estimated_total_bytes, kPlanReserveBytes);

    // Header facts without a KV figure count as an unknown architecture too.
    GgufFacts headless = worked_facts();
    // Both counts must go: a head count alone is enough to give a KV figure, as the huge facts
    // further down show. The block count stays, which is why the plan still knows its 28 layers.
    headless.head_count.reset();
    headless.head_count_kv.reset();
    const LoadPlan no_figure =
        plan(16 * kGiB, PerformanceProfile::Balanced, AcceptRisk::No, headless);
    EXPECT_EQ(no_figure.context_length, 2048u);
    EXPECT_EQ(no_figure.total_layers, 28u);
    EXPECT_EQ(runtime_notes(no_figure), Strings{"unknown_architecture"});
}

// With 16 GiB there is no shortage to force a smaller cache, and without facts its size is not
// even known. The profile alone decides on q8_0 here.
TEST(PlanLoad, EcoAlwaysQuantisesTheCache) {
    const LoadPlan p = plan(16 * kGiB, PerformanceProfile::Eco, AcceptRisk::No, std::nullopt);
    EXPECT_EQ(p.kv_cache_type, KvCacheType::Q8_0);
    EXPECT_EQ(kv_cache_type_word(p.kv_cache_type), "q8_0");
    EXPECT_EQ(runtime_notes(p), (Strings{"unknown_architecture", "kv_cache_quantised"}));
    EXPECT_EQ(p.batch_size, 256u);
    EXPECT_EQ(p.ubatch_size, 64u);
}

TEST(PlanLoad, BudgetAtTheNeedPassesTheFirstCheckButHoldsNoContext) {
    // 4,920,000,000 + 335,544,320 = 5,255,544,320 bytes. One byte less fails the first check, yet
    // both numbers in the message read 5012 because both are rounded down.
    const std::uint64_t need = kModelFile + kPlanReserveBytes;
    expect_refusal([&] { plan(need - 1, PerformanceProfile::Balanced); },
                   "m needs at least 5012 MB, but on this machine the balanced memory policy "
                   "can offer only 5012 MB right now");
    // At exactly the need the first check passes, but zero bytes remain for the cache, so a second
    // check refuses with a different message.
    expect_refusal([&] { plan(need, PerformanceProfile::Balanced); },
                   "m cannot be given even a 512-token context within the balanced profile's "
                   "memory budget on this machine");

    // Accepting the risk lifts the second refusal as well. There is no over_budget_accepted note,
    // since the budget does cover the bare need.
    const LoadPlan p = plan(need, PerformanceProfile::Balanced, AcceptRisk::Yes);
    EXPECT_EQ(p.context_length, 512u);
    EXPECT_EQ(p.fitting_context, 0u);
    EXPECT_EQ(p.kv_cache_type, KvCacheType::F16);  // a q8_0 cache fits nothing more
    EXPECT_EQ(runtime_notes(p), (Strings{"context_reduced_for_memory", "minimum_context_forced"}));
}

TEST(PlanLoad, ModelLimitBelowTheMinimumIsRefusedEvenWithPlentyOfMemory) {
    GgufFacts facts = worked_facts();
    // The limit of 300 rounds down to 256, which is below the 512-token minimum. The refusal uses
    // the same wording as a shortage of memory, although 64 GiB is plenty.
    facts.context_length = 300;
    expect_refusal([&] { plan(64 * kGiB, PerformanceProfile::Eco, AcceptRisk::No, facts); },
                   "m cannot be given even a 512-token context within the eco profile's memory "
                   "budget on this machine");

    // The forced 512 tokens exceed the model's own limit. The notes lack
    // context_reduced_for_memory because memory was not what held the context down.
    const LoadPlan p = plan(64 * kGiB, PerformanceProfile::Balanced, AcceptRisk::Yes, facts);
    EXPECT_EQ(p.target_context, 256u);
    EXPECT_EQ(p.context_length, 512u);
    EXPECT_EQ(runtime_notes(p), Strings{"minimum_context_forced"});

    // Below 256 a context is not rounded.
    facts.context_length = 200;
    EXPECT_EQ(plan(64 * kGiB, PerformanceProfile::Balanced, AcceptRisk::Yes, facts).target_context,
              200u);
}

// A 400 GiB model would be refused under any of the budgets used above. With no memory reading
// there is no budget to compare against, so the plan takes the full performance target, and the
// only note says that the memory is unknown.
TEST(PlanLoad, UnknownBudgetNeitherRefusesNorLimitsTheContext) {
    const LoadPlan p =
        plan_load(installed(400 * kGiB), worked_facts(), core::unknown_machine(),
                  PerformanceProfile::Performance, MemoryPolicy::Safe, AcceptRisk::No);
    EXPECT_EQ(p.memory_budget_bytes, std::nullopt);
    EXPECT_EQ(p.fitting_context, std::nullopt);
    EXPECT_EQ(p.context_length, 8192u);
    EXPECT_EQ(p.kv_cache_type, KvCacheType::F16);
    EXPECT_EQ(p.notes, Strings{"hardware.budget.memory_unknown"});
}

TEST(PlanLoad, AcceleratorChoiceAndGpuLayers) {
    struct Case {
        const char* name;
        std::vector<AcceleratorKind> offered;
        std::optional<std::uint64_t> gpu_memory;
        bool with_facts;
        AcceleratorKind accelerator;
        std::uint32_t gpu_layers;
        Strings notes;
    };
    using A = AcceleratorKind;
    // The choice follows a fixed preference and not the order offered: Cuda wins though listed
    // after Vulkan, and Metal though listed after DirectMl. Metal needs no memory figure to
    // offload all 28 layers. The others stay at 0 layers if either the GPU memory or the block
    // count is unknown, and still keep the accelerator they picked.
    const std::vector<Case> cases = {
        {"cpu only", {A::Cpu}, 8 * kGiB, true, A::Cpu, 0, {}},
        {"cuda before vulkan", {A::Cpu, A::Vulkan, A::Cuda}, 8 * kGiB, true, A::Cuda, 28, {}},
        {"metal first",
         {A::DirectMl, A::Metal},
         std::nullopt,
         true,
         A::Metal,
         28,
         {"metal_full_offload"}},
        {"gpu memory unknown",
         {A::Vulkan},
         std::nullopt,
         true,
         A::Vulkan,
         0,
         {"gpu_memory_unknown", "cpu_only_fallback"}},
        {"no block count",
         {A::DirectMl},
         8 * kGiB,
         false,
         A::DirectMl,
         0,
         {"unknown_architecture", "cpu_only_fallback"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::HardwareProfile machine = machine_with_budget(16 * kGiB);
        machine.accelerators = c.offered;
        machine.gpu_memory_bytes = c.gpu_memory;
        const LoadPlan p = plan_load(
            installed(), c.with_facts ? std::optional(worked_facts()) : std::nullopt, machine,
            PerformanceProfile::Balanced, MemoryPolicy::Balanced, AcceptRisk::No);
        EXPECT_EQ(p.accelerator, c.accelerator);
        EXPECT_EQ(p.gpu_layers, c.gpu_layers);
        EXPECT_EQ(runtime_notes(p), c.notes);
    }
}

TEST(PlanLoad, ThreadsBatchesPowerAndHeat) {
    core::HardwareProfile machine = machine_with_budget(16 * kGiB);
    machine.cpu_cores_physical = 7;  // five recommended threads
    ASSERT_EQ(core::recommended_threads(machine), 5u);
    // Captures the machine by reference, so the changes made to it between calls reach the later
    // plans.
    const auto threads_for = [&](PerformanceProfile profile) {
        return plan_load(installed(), worked_facts(), machine, profile, MemoryPolicy::Balanced,
                         AcceptRisk::No)
            .threads;
    };
    EXPECT_EQ(threads_for(PerformanceProfile::Eco), 3u);  // 2.5 rounds away from zero
    EXPECT_EQ(threads_for(PerformanceProfile::Balanced), 5u);
    machine.cpu_cores_physical.reset();
    // With the physical count gone, the single logical core decides. Halving for eco must not
    // bring the thread count down to 0.
    machine.cpu_cores_logical = 1;
    EXPECT_EQ(threads_for(PerformanceProfile::Eco), 1u);

    // The battery note goes with the performance profile: the balanced plan below runs on the same
    // battery and does not carry it.
    machine.power_source = core::PowerSource::battery(std::nullopt);
    machine.unified_memory = true;
    const LoadPlan fast =
        plan_load(installed(), worked_facts(), machine, PerformanceProfile::Performance,
                  MemoryPolicy::Balanced, AcceptRisk::No);
    EXPECT_EQ(fast.batch_size, 1024u);
    EXPECT_EQ(fast.ubatch_size, 256u);
    EXPECT_TRUE(fast.unified_memory);
    EXPECT_EQ(runtime_notes(fast), Strings{"on_battery"});

    machine.thermal = core::ThermalState::Throttled;
    const LoadPlan balanced =
        plan_load(installed(), worked_facts(), machine, PerformanceProfile::Balanced,
                  MemoryPolicy::Balanced, AcceptRisk::No);
    EXPECT_EQ(runtime_notes(balanced), Strings{"thermally_throttled"});
}

TEST(PlanLoad, AbsurdHeaderFiguresSaturateInsteadOfWrapping) {
    // 2^31 layers of 2^30 values: 2^62 bytes per token, so a 4096-token cache
    // is 2^74 bytes, which wraps to exactly 0 in 64 bits.
    GgufFacts huge;
    huge.block_count = 1u << 31;
    huge.head_count = 1;
    huge.key_length = 1u << 29;
    huge.value_length = 1u << 29;
    huge.context_length = 32768;
    // Each layer costs 2^30 values × 2 bytes = 2^31 bytes per token, and 2^31 layers make 2^62.
    // This still fits in 64 bits, so the overflow comes only when the context is multiplied in.
    ASSERT_EQ(models::gguf::kv_bytes_per_token(huge), std::uint64_t{1} << 62);

    // An unknown budget lets this plan through without a refusal, so the saturated sizes can be
    // seen. A wrapped cache of 0 bytes would have looked like a small model.
    const LoadPlan unknown_budget =
        plan_load(installed(), huge, core::unknown_machine(), PerformanceProfile::Balanced,
                  MemoryPolicy::Balanced, AcceptRisk::No);
    EXPECT_EQ(unknown_budget.context_length, 4096u);
    EXPECT_EQ(unknown_budget.kv_cache_bytes, kU64Max);
    EXPECT_EQ(unknown_budget.estimated_total_bytes, kU64Max);

    // The largest block count must not make the layer count wrap to 0.
    huge.block_count = kU32Max;
    huge.key_length = kU32Max;
    huge.value_length = kU32Max;
    expect_refusal([&] { plan(16 * kGiB, PerformanceProfile::Eco, AcceptRisk::No, huge); },
                   "m cannot be given even a 512-token context within the eco profile's memory "
                   "budget on this machine");
    // The refusal above leaves no plan to inspect, so the risk is accepted here. Cuda with known
    // memory puts all layers on the GPU, which gives plan_offload something to lower.
    core::HardwareProfile cuda = machine_with_budget(16 * kGiB);
    cuda.accelerators = {AcceleratorKind::Cuda};
    cuda.gpu_memory_bytes = 16 * kGiB;
    const LoadPlan forced = plan_load(installed(), huge, cuda, PerformanceProfile::Eco,
                                      MemoryPolicy::Balanced, AcceptRisk::Yes);
    EXPECT_EQ(forced.total_layers, kU32Max);
    EXPECT_EQ(forced.gpu_layers, kU32Max);
    EXPECT_EQ(forced.kv_cache_bytes, kU64Max);
    EXPECT_EQ(forced.estimated_total_bytes, kU64Max);
    // 14 GiB usable of an estimate at the top of the range: 3.5 layers' worth, minus one.
    EXPECT_EQ(plan_offload(forced, 16 * kGiB).gpu_layers, 2u);

    // A file size at the top of the range is refused, not wrapped below the budget.
    expect_refusal(
        [&] {
            // Adding the reserve to this size must stay at the top of the range. Wrapping would
            // give 335,544,319 bytes, which a 16 GiB budget easily covers.
            plan_load(installed(kU64Max), worked_facts(), machine_with_budget(16 * kGiB),
                      PerformanceProfile::Balanced, MemoryPolicy::Balanced, AcceptRisk::No);
        },
        "m needs at least 17592186044415 MB, but on this machine the balanced memory policy "
        "can offer only 16384 MB right now");
}

TEST(ApplyOverrides, ContextAndThreadsOverrides) {
    const LoadPlan base = plan(8'589'934'592, PerformanceProfile::Balanced);  // 4096 of 28928
    ASSERT_EQ(base.threads, 2u);

    struct Case {
        std::optional<std::uint32_t> context;
        std::optional<std::uint32_t> threads;
        std::uint32_t context_length;
        std::uint32_t thread_count;
        Strings notes;
    };
    // A requested context is rounded down to a multiple of 256 (1000 becomes 768), capped at the
    // fitting 28,928 and raised to at least 512. Raising 256 to 512 adds no override_clamped note,
    // while the other two adjustments do. Threads are held between 1 and 256 with no clamping
    // note. Asking for the values already planned counts as no override.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 4096, 2, {}},
        {4096, 2, 4096, 2, {}},
        {256, std::nullopt, 512, 2, {"context_overridden"}},
        {1000, std::nullopt, 768, 2, {"context_overridden", "override_clamped"}},
        {100000, std::nullopt, 28928, 2, {"context_overridden", "override_clamped"}},
        {16384, 0, 16384, 1, {"context_overridden", "threads_overridden"}},
        {std::nullopt, 1000, 4096, 256, {"threads_overridden"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.context.value_or(0) << "/" << c.threads.value_or(0));
        const LoadPlan p = apply_overrides(base, c.context, c.threads);
        EXPECT_EQ(p.context_length, c.context_length);
        EXPECT_EQ(p.threads, c.thread_count);
        EXPECT_EQ(runtime_notes(p), c.notes);
        // Both sizes must follow the context actually used, not the one requested. In the rows
        // without a context override this gives the base plan's figures again.
        EXPECT_EQ(p.kv_cache_bytes, c.context_length * kWorkedPerToken);
        EXPECT_EQ(p.estimated_total_bytes,
                  kModelFile + c.context_length * kWorkedPerToken + kPlanReserveBytes);
    }
}

TEST(ApplyOverrides, OverrideAboveTheFittingContextOfAPlanAlreadyThere) {
    LoadPlan p;
    p.context_length = 8192;
    p.fitting_context = 8192;
    // The request is capped to 8192, the context the plan already has. Nothing changes, so there
    // is a clamping note but no context_overridden.
    const LoadPlan out = apply_overrides(p, 100000, std::nullopt);
    EXPECT_EQ(out.context_length, 8192u);
    EXPECT_EQ(out.notes, Strings{"runtime.note.override_clamped"});

    // Without a KV figure the sizes stay, but the micro-batch never exceeds the context.
    p.fitting_context.reset();
    p.ubatch_size = 1024;
    p.estimated_total_bytes = 123;
    // 600 rounds down to 512, and the micro-batch of 1024 is cut to match.
    const LoadPlan small = apply_overrides(p, 600, std::nullopt);
    EXPECT_EQ(small.context_length, 512u);
    EXPECT_EQ(small.ubatch_size, 512u);
    EXPECT_EQ(small.kv_cache_bytes, std::nullopt);
    EXPECT_EQ(small.estimated_total_bytes, 123u);
}

// A hand-built plan with every layer on the GPU, so the offload arithmetic can be tested apart
// from plan_load. It starts with the full-offload note, which must disappear as soon as layers are
// taken away.
LoadPlan gpu_plan(std::uint32_t total_layers, std::uint64_t estimated) {
    LoadPlan p;
    p.accelerator = AcceleratorKind::Metal;
    p.total_layers = total_layers;
    p.gpu_layers = total_layers;
    p.estimated_total_bytes = estimated;
    p.memory_budget_bytes = 10 * kGiB;
    p.notes = {"runtime.note.metal_full_offload"};
    return p;
}

// Whole plans are compared, so an early return must leave the notes untouched too. The last case
// carries a 10 GiB budget, but this does not count because the plan is not marked as unified
// memory.
TEST(PlanOffload, NothingToLowerLeavesThePlanAlone) {
    LoadPlan cpu = gpu_plan(33, 100 * kGiB);
    cpu.gpu_layers = 0;
    EXPECT_EQ(plan_offload(cpu, 8 * kGiB), cpu);
    LoadPlan unknown_layers = gpu_plan(33, 100 * kGiB);
    unknown_layers.total_layers.reset();
    EXPECT_EQ(plan_offload(unknown_layers, 8 * kGiB), unknown_layers);
    LoadPlan no_layers = gpu_plan(0, 100 * kGiB);
    EXPECT_EQ(plan_offload(no_layers, 8 * kGiB), no_layers);
    // Neither accelerator memory nor a unified budget to go by.
    EXPECT_EQ(plan_offload(gpu_plan(33, 100 * kGiB), std::nullopt), gpu_plan(33, 100 * kGiB));
}

TEST(PlanOffload, UsableAcceleratorMemoryKeepsAReserve) {
    struct Case {
        std::uint64_t memory;
        std::uint64_t usable;
    };
    // The reserve is 2 GiB of 16, 1 GiB of 8 and still 1 GiB of 4. These cases agree with an
    // eighth of the memory but at least 1 GiB. An estimate equal to the usable part leaves the
    // plan unchanged.
    for (const Case c :
         {Case{16 * kGiB, 14 * kGiB}, Case{8 * kGiB, 7 * kGiB}, Case{4 * kGiB, 3 * kGiB}}) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(plan_offload(gpu_plan(33, c.usable), c.memory), gpu_plan(33, c.usable));
        // One byte over the limit: 33 × usable / (usable + 1) is just under 33, rounds down to 32,
        // and one layer less gives 31.
        const LoadPlan lowered = plan_offload(gpu_plan(33, c.usable + 1), c.memory);
        EXPECT_EQ(lowered.gpu_layers, 31u);
        EXPECT_EQ(lowered.notes, Strings{"runtime.note.accelerator_partial_offload"});
    }

    // Twice the limit: 33 × 0.5 = 16.5, rounded down, minus one.
    EXPECT_EQ(plan_offload(gpu_plan(33, 28 * kGiB), 16 * kGiB).gpu_layers, 15u);

    // Nothing usable at all falls back to the CPU.
    const LoadPlan none = plan_offload(gpu_plan(33, 2 * kGiB), 512 * 1024 * 1024);
    // 512 MiB is smaller than the reserve, so the usable memory must stop at 0 and not wrap to a
    // huge limit.
    EXPECT_EQ(none.gpu_layers, 0u);
    EXPECT_EQ(none.notes, (Strings{"runtime.note.accelerator_partial_offload",
                                   "runtime.note.cpu_only_fallback"}));

    // limit × layers exceeds 64 bits here.
    EXPECT_EQ(plan_offload(gpu_plan(4'000'000'000u, 28 * kGiB), 16 * kGiB).gpu_layers,
              1'999'999'999u);
}

TEST(PlanOffload, UnifiedMemoryIsLimitedByTheBudget) {
    LoadPlan unified = gpu_plan(33, 20 * kGiB);
    // On unified memory the GPU draws on the same memory as the rest of the system, so the budget
    // is a limit next to the accelerator's usable part. The smaller one applies, and the note
    // names which it was.
    unified.unified_memory = true;  // budget 10 GiB

    const LoadPlan by_budget = plan_offload(unified, 16 * kGiB);
    EXPECT_EQ(by_budget.gpu_layers, 15u);  // 33 × 10 / 20 − 1
    EXPECT_EQ(by_budget.notes, Strings{"runtime.note.memory_partial_offload"});

    // Without a probe the budget alone limits a unified machine.
    EXPECT_EQ(plan_offload(unified, std::nullopt), by_budget);

    // An accelerator smaller than the budget is the limit.
    const LoadPlan by_memory = plan_offload(unified, 8 * kGiB);  // 7 GiB usable
    EXPECT_EQ(by_memory.notes, Strings{"runtime.note.accelerator_partial_offload"});

    // With neither a budget nor an accelerator figure there is no limit left to apply, so the plan
    // comes back unchanged.
    unified.memory_budget_bytes.reset();
    EXPECT_EQ(plan_offload(unified, std::nullopt), unified);
}

TEST(ShrinkPlan, TheEstimatedTotalFollowsTheSmallerCache) {
    // Halving 4096 to 2048 tokens must take 234,881,024 bytes off both the cache and the estimate.
    // If the estimate kept its old value, later decisions based on it would see a plan larger than
    // it is.
    const LoadPlan base = plan(8'589'934'592, PerformanceProfile::Balanced);  // 4096 tokens
    const std::optional<LoadPlan> smaller = shrink_plan(base);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->context_length, 2048u);
    EXPECT_EQ(smaller->kv_cache_bytes, 2048 * kWorkedPerToken);
    EXPECT_EQ(smaller->estimated_total_bytes,
              kModelFile + 2048 * kWorkedPerToken + kPlanReserveBytes);
    // The same resizing as an override to the same context.
    const LoadPlan overridden = apply_overrides(base, 2048, std::nullopt);
    EXPECT_EQ(smaller->kv_cache_bytes, overridden.kv_cache_bytes);
    EXPECT_EQ(smaller->estimated_total_bytes, overridden.estimated_total_bytes);
}

// The context is given up first and the GPU last: one call either halves the context or, once it
// is at 512, moves all layers to the CPU. When neither is possible the result is empty, so
// repeated shrinking comes to an end.
TEST(ShrinkPlan, HalvesTheContextThenSwitchesTheGpuOff) {
    LoadPlan p;
    p.context_length = 8192;
    p.gpu_layers = 28;
    p.ubatch_size = 1024;
    p.kv_bytes_per_token = 1000;
    p.fixed_state_bytes = 7;
    p.kv_cache_bytes = 8192 * 1000 + 7;
    p.estimated_total_bytes = 99;

    std::vector<std::uint32_t> contexts;
    std::optional<LoadPlan> step = p;
    // Ends at the step that turns the GPU off, so this step is not in `contexts`. An empty result
    // would end the loop too, and the ASSERT below rules that out.
    while ((step = shrink_plan(*step)) && step->gpu_layers != 0)
        contexts.push_back(step->context_length);
    EXPECT_EQ(contexts, (std::vector<std::uint32_t>{4096, 2048, 1024, 512}));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->context_length, 512u);
    EXPECT_EQ(step->ubatch_size, 512u);
    // The 7 bytes of fixed state are added once and do not shrink with the context: 512 × 1000 + 7
    // = 512,007.
    EXPECT_EQ(step->kv_cache_bytes, 512u * 1000 + 7);
    // Four halvings leave a single context note, so repeated steps do not pile up duplicates.
    EXPECT_EQ(step->notes, (Strings{"runtime.note.context_reduced_after_failure",
                                    "runtime.note.gpu_disabled_after_failure"}));
    EXPECT_EQ(shrink_plan(*step), std::nullopt);

    LoadPlan odd;
    // Half of 768 is 384, which is raised to the 512-token minimum.
    odd.context_length = 768;
    EXPECT_EQ(shrink_plan(odd)->context_length, 512u);
    LoadPlan cpu;
    cpu.context_length = 512;
    EXPECT_EQ(shrink_plan(cpu), std::nullopt);
}

// Compares the text itself, so the order of the keys is pinned along with the values. Fields such
// as the target context and the cache type are not part of the preview.
TEST(LoadPlanPreview, WritesTheShownFieldsInOrder) {
    LoadPlan p = plan(8'589'934'592, PerformanceProfile::Balanced);
    EXPECT_EQ(core::json::dump_compact(load_plan_preview_json(p)),
              R"({"context_length":4096,"gpu_layers":0,"threads":2,"accelerator":"cpu",)"
              R"("kv_cache_bytes":469762048,"memory_budget_bytes":8589934592,)"
              R"("estimated_total_bytes":5725306368,"notes":["hardware.budget.from_available",)"
              R"("hardware.budget.pressure_normal","hardware.budget.not_paging"]})");

    p.accelerator = AcceleratorKind::DirectMl;
    // Sizes that are not known are shown as null, not as 0, which would read as a real size.
    p.kv_cache_bytes.reset();
    p.memory_budget_bytes.reset();
    const core::json::Json json = load_plan_preview_json(p);
    EXPECT_EQ(json["accelerator"], "directml");
    EXPECT_TRUE(json["kv_cache_bytes"].is_null());
    EXPECT_TRUE(json["memory_budget_bytes"].is_null());
}

// The idle count is rounded to the nearest whole number, halves upward (1.5 gives 2, 1.49 gives
// 1), and the result stays between 1 and the planned count. NaN and negative readings give 1. The
// 1e300 case matters because converting a double that is out of range to an integer is undefined
// in C++, so the bound has to apply before the conversion.
TEST(CapThreads, TheIdleProcessorsRoundedCapThePlanButNeverBelowOne) {
    const struct {
        std::uint32_t planned;
        double idle;
        std::uint32_t threads;
    } cases[] = {
        {14, 16.0, 14},                // an idle machine keeps the plan
        {14, 14.0, 14}, {14, 7.6, 8},  // half the processors busy
        {14, 7.4, 7},   {14, 1.5, 2},
        {14, 1.49, 1},  {14, 0.0, 1},  // a machine busy everywhere still gets one
        {14, -1.0, 1},  {14, std::numeric_limits<double>::quiet_NaN(), 1},
        {3, 1e300, 3},  {1, 16.0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cap_threads(c.planned, c.idle), c.threads) << c.planned << " " << c.idle;
}

}  // namespace
}  // namespace sorvanel::llama::runtime
