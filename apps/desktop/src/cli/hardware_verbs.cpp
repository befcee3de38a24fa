/*
 * Reports on the machine, its memory budget and the models that suit it, and measures a model's
 * speed. The command function loads the stored settings, then hands over to one report function
 * per subcommand, each returning its whole text. They differ in what they touch: the
 * recommendations use the runtime as it stands, the others look for the inference server first,
 * and the benchmark also loads and unloads a model. The profile comparison changes the runtime's
 * profile as it goes, so it has to set it again before returning.
 */
#include "cli/hardware_verbs.hpp"

#include "cli/console_text.hpp"
#include "cli/note_texts.hpp"
#include "cli/usage.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace sorvanel::desktop::cli {

namespace {

namespace rt = llama::runtime;
constexpr std::uint64_t kMiB = 1'048'576;

// `when_empty` stands in for an empty list, so that a report row is not left blank: no budget
// reasons print as "none". One item is returned without a separator.
std::string join(const std::vector<std::string>& items, std::string_view separator,
                 std::string_view when_empty = "") {
    if (items.empty()) return std::string(when_empty);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// Describes the machine from the runtime's own snapshot, after the server lookup, so that the
// backend rows can name what was found.
std::string machine_block(CliContext& context, const core::AppSettings& settings) {
    rt::Runtime& runtime = context.served_runtime();
    const core::HardwareProfile s = runtime.read_snapshot();
    // No recoverable memory is passed, so this budget leaves out what unloading a running model
    // would give back. `memory_report` does pass it, and the two figures can differ while a model
    // is loaded.
    const core::MemoryBudget budget = core::memory_budget(s, std::nullopt, runtime.memory_policy());
    std::vector<std::string> accelerators;
    for (const auto a : s.accelerators) accelerators.emplace_back(state_name(a));
    const auto backend = runtime.backend();
    // Three outcomes are kept apart: "unknown" without a backend, "0" for a backend whose
    // capabilities are not there, otherwise the number of options.
    std::string options = "unknown";
    if (backend) {
        const auto capabilities = runtime.clone_capabilities();
        options =
            std::to_string(capabilities ? llama::capabilities::option_count(*capabilities) : 0);
    }
    // The values fill the rows strictly by position. Many neighbours have the same type, so two
    // swapped arguments would still compile and print under each other's label; add a row and its
    // value at the same place.
    return fmt::format(
        "--- machine ---\n"
        "os              {} {}\n"
        "arch            {}\n"
        "cpu             {}\n"
        "cores           {} physical ({} performance + {} efficiency)\n"
        "gpu             {}{}\n"
        "unified memory  {}\n"
        "acceleration    {}\n"
        "\n--- memory ---\n"
        "total           {}\n"
        "available       {}\n"
        "free            {}\n"
        "reclaimable     {}\n"
        "wired           {}\n"
        "compressed      {}\n"
        "swap            {} of {} (accumulated, not a rate)\n"
        "paging now      {}\n"
        "pressure        {}\n"
        "free disk       {}\n"
        "\n--- power ---\n"
        "power source    {}\n"
        "thermal         {}\n"
        "\n--- what Sorvanel would do ---\n"
        "profile         {}\n"
        "memory budget   {} (basis {})\n"
        "threads         {}\n"
        "backend         {}\n"
        "backend options {}\n"
        "budget notes    {}",
        s.os, s.os_version.value_or("?"), s.arch, s.cpu_brand.value_or("unknown"),
        count_or_question(s.cpu_cores_physical), count_or_question(s.cpu_cores_performance),
        count_or_question(s.cpu_cores_efficiency), s.gpu_name.value_or("unknown"),
        s.gpu_cores ? fmt::format(" ({} cores)", *s.gpu_cores) : std::string(),
        s.unified_memory ? true_false(*s.unified_memory) : "unknown", join(accelerators, ", "),
        mb_or_unknown(s.total_memory_bytes), mb_or_unknown(s.available_memory_bytes),
        mb_or_unknown(s.free_memory_bytes), mb_or_unknown(s.reclaimable_memory_bytes),
        mb_or_unknown(s.wired_memory_bytes), mb_or_unknown(s.compressed_memory_bytes),
        mb_or_unknown(s.swap_used_bytes), mb_or_unknown(s.swap_total_bytes), paging_line(s.paging),
        state_name(s.memory_pressure), mb_or_unknown(s.free_disk_bytes), power_name(s.power_source),
        state_name(s.thermal), core::word(settings.performance_profile),
        mb_or_unknown(budget.bytes), state_name(budget.basis), core::recommended_threads(s),
        backend ? backend->version : std::string("none found"), options,
        join(budget.reasons, ", ", "none"));
}

// Lays the budget out as a sum the reader can follow, from the system's figures to the result, and
// judges one model against it when an id is given. Section 4 is left out without an id; the
// numbering of the headings does not change.
std::string memory_report(CliContext& context, const std::optional<std::string>& model_id) {
    rt::Runtime& runtime = context.served_runtime();
    // A fresh measurement, not the runtime's copy: this report is about the memory situation at
    // this moment.
    const core::HardwareProfile s = context.measure();
    std::optional<std::uint64_t> need;
    if (model_id) {
        // The estimate comes from planning a load without carrying it out. A refusal leaves `need`
        // empty, and the rest of the report is still printed.
        try {
            need = rt::preview_plan(runtime, *model_id).estimated_total_bytes;
        } catch (const core::CoreError&) {
            // An unplannable model is judged as one whose need is unknown.
        }
    }
    // What the running server holds now. It enters the budget as memory that could be had back,
    // and is printed again by itself in section 5.
    const auto recoverable = rt::backend_resident_bytes(runtime);
    const core::MemoryPolicy policy = runtime.memory_policy();
    const core::MemoryBudget budget = core::memory_budget(s, recoverable, policy);
    const core::BudgetBreakdown& b = budget.breakdown;

    std::string out = fmt::format(
        "--- 1. what the operating system reported ---\n"
        "total              {}\n"
        "available          {}\n"
        "of which free      {}\n"
        "of which reclaim   {}\n"
        "wired              {}\n"
        "compressed         {}\n"
        "swap accumulated   {} of {}\n"
        "paging right now   {}\n"
        "kernel pressure    {}\n",
        mb_or_unknown(b.total_bytes), mb_or_unknown(b.available_bytes), mb_or_unknown(b.free_bytes),
        mb_or_unknown(b.reclaimable_bytes), mb_or_unknown(s.wired_memory_bytes),
        mb_or_unknown(s.compressed_memory_bytes), mb_or_unknown(s.swap_used_bytes),
        mb_or_unknown(s.swap_total_bytes), paging_line(s.paging), state_name(b.memory_pressure));
    // The rows follow the calculation from top to bottom. The reserve is a plain number and is
    // divided here; the figures that may be missing go through `mb_or_unknown`.
    out += fmt::format(
        "\n--- 2. what Sorvanel computed ---\n"
        "policy             {}\n"
        "available          {}\n"
        "+ recoverable      {}  (the running model, if unloaded)\n"
        "- system reserve   {} MB  (the only reserve)\n"
        "= usable           {}\n"
        "x situation        {:.2f}  (worse of kernel pressure and measured paging)\n"
        "= budget           {}\n"
        "budget when calm   {}\n"
        "capped by share    {}\n",
        core::word(policy), mb_or_unknown(b.available_bytes), mb_or_unknown(b.recoverable_bytes),
        b.system_reserve_bytes / kMiB, mb_or_unknown(b.usable_bytes),
        static_cast<double>(b.situation_factor), mb_or_unknown(budget.bytes),
        mb_or_unknown(b.bytes_if_calm), true_false(b.capped_by_total_share));
    out += "\n--- 3. reserves and reductions applied ---\n";
    // The reasons are printed as they come, one to a line; with none, the heading stands alone.
    for (const auto& reason : budget.reasons) out += fmt::format("  {}\n", reason);
    if (model_id) {
        // Stays as it is unless both the need and the budget are known. A need equal to the budget
        // fits.
        std::string verdict = "cannot be judged";
        if (need && budget.bytes)
            verdict = *need <= *budget.bytes ? "fits" : "does not fit under this policy right now";
        out += fmt::format(
            "\n--- 4. the verdict for this model ---\n"
            "model              {}\n"
            "needs              {}\n"
            "budget             {}\n"
            "verdict            {}\n",
            *model_id, mb_or_unknown(need), mb_or_unknown(budget.bytes), verdict);
        // Separates a passing shortage from a machine that is too small. A model needing 5,000 MB
        // with 4,000 MB of budget now and 6,000 MB when calm gets the note; at 5,500 MB now it
        // fits, and with 4,500 MB when calm the note is withheld. An unknown present budget counts
        // as 0 in this test.
        if (need && b.bytes_if_calm && *need <= *b.bytes_if_calm &&
            *need > budget.bytes.value_or(0))
            out +=
                "note               it would fit on a calm machine: the obstacle is the present "
                "state, not the hardware\n";
    }
    out += "\n--- 5. what unloading the running model would free ---\n";
    // A measured 0 is treated like no measurement: there is nothing to win back in either case.
    if (recoverable && *recoverable != 0)
        out += fmt::format("recoverable        {} MB  (measured from the live process)\n",
                           *recoverable / kMiB);
    else
        out += "recoverable        nothing is loaded, so there is nothing to recover\n";
    return out;
}

// Maps the recommendation's reason keys to console sentences. A new key needs a line here to be
// shown as a sentence.
std::string_view reason_sentence(const std::string& key) {
    if (key == "models.why.fast")
        return "The smallest model that fits: quickest to load, least memory.";
    if (key == "models.why.balanced")
        return "The best compromise this machine can hold comfortably.";
    if (key == "models.why.quality")
        return "The most capable model that still fits with room to spare.";
    if (key == "models.why.nothing_fits")
        return "Too little memory is free right now for any model to fit comfortably. Small models "
               "can still be loaded; closing other apps gives them more room.";
    if (key == "models.why.only_one_fits")
        return "Only one model fits right now, so every tier that names a model names this one.";
    // An unmatched key is shown as it is, so no reason is lost. The view then points into `key`,
    // so the caller must copy it while the key still lives, as `recommendations` does at once.
    return key;
}

// Ranks the built-in catalogue for this machine. It goes to `context.runtime` directly instead of
// `served_runtime`, so that no time is spent looking for a server this report does not need.
std::string recommendations(CliContext& context, const core::AppSettings& settings) {
    const core::HardwareProfile s = context.runtime->read_snapshot();
    const core::MemoryPolicy policy = context.runtime->memory_policy();
    const auto& catalog = context.catalog;
    std::vector<core::ModelFacts> facts;
    facts.reserve(catalog.size());
    for (const auto& d : catalog) facts.push_back(models::catalog::model_facts(d));
    const auto tiers = core::recommend_tiers(facts, s, policy);
    // Worked out from the same snapshot and policy as the tiers, so the header's budget belongs to
    // the advice below it.
    const core::MemoryBudget budget = core::memory_budget(s, std::nullopt, policy);
    std::string out =
        fmt::format("profile {}  policy {}  budget {}\n", core::word(settings.performance_profile),
                    core::word(policy), mb_or_unknown(budget.bytes));
    for (const auto& tier : tiers) {
        // Also remains when a tier names an id that the catalogue does not hold.
        std::string model_text = "nothing fits";
        if (tier.model_id) {
            const auto entry = std::find_if(catalog.begin(), catalog.end(),
                                            [&](const auto& d) { return d.id == *tier.model_id; });
            if (entry != catalog.end())
                model_text =
                    fmt::format("{} ({} MB, needs {} MB, languages {})", entry->name,
                                whole_mb(entry->file_size_bytes), whole_mb(entry->min_memory_bytes),
                                join(entry->languages, "/"));
        }
        std::vector<std::string> reasons;
        for (const auto& key : tier.reasons) reasons.emplace_back(reason_sentence(key));
        // The tier word is padded to ten columns and a space, so the reasons on the second line
        // start under the model's text.
        out += fmt::format("\n{:<10} {}\n           {}", core::tier_word(tier.tier), model_text,
                           join(reasons, " "));
    }
    return out;
}

// Plans the same model under all three profiles. The planner reads the profile from the runtime,
// so each round sets it there before asking for a preview; nothing is loaded.
std::string profile_plans(CliContext& context, const core::AppSettings& settings,
                          const std::string& model_id) {
    rt::Runtime& runtime = context.served_runtime();
    std::string out = fmt::format("what each profile would do with {}:\n", model_id);
    for (const auto profile : {core::PerformanceProfile::Eco, core::PerformanceProfile::Balanced,
                               core::PerformanceProfile::Performance}) {
        runtime.set_profile(profile);
        out += fmt::format("\n{:<12} ", core::word(profile));
        // Caught inside the loop, so one refused profile becomes a line of the table while the
        // remaining profiles are still planned and the reset after the loop is still reached.
        try {
            const rt::LoadPlan plan = rt::preview_plan(runtime, model_id);
            out += fmt::format(
                "context {:>5}  gpu layers {:>3}  threads {:>2}  batch {:>4}  kv {:<5}  budget "
                "{:>7}  estimated {:>7}",
                plan.context_length, plan.gpu_layers, plan.threads, plan.batch_size,
                rt::kv_cache_type_word(plan.kv_cache_type), mb_or_unknown(plan.memory_budget_bytes),
                mb_or_unknown(plan.estimated_total_bytes));
            // One sentence a line, each under the first.
            for (std::size_t i = 0; i < plan.notes.size(); ++i)
                out += fmt::format("\n{:<20}{}", i == 0 ? "             notes: " : "",
                                   note_text(plan.notes[i]));
        } catch (const core::CoreError& error) {
            out += fmt::format("refused: {}", error.display());
        }
    }
    // The loop leaves the runtime on Performance; this puts the profile of the stored settings in
    // its place.
    runtime.set_profile(settings.performance_profile);
    return out;
}

// Loads the model, measures it and unloads it again, in that order. If the measurement or the JSON
// step throws, the unload here is skipped and the destructor of `CliContext` does it at the end of
// the run.
std::string benchmark(CliContext& context, std::span<const std::string> words) {
    const std::string model_id = shown(required_arg(words, 1, "a model id"));
    // Stays empty without a third word, and the benchmark then runs without a limit given by the
    // user.
    std::optional<std::uint32_t> max_tokens;
    if (words.size() > 2)
        max_tokens = core::parse_decimal<std::uint32_t>(words[2], core::PlusSign::Accepted);
    rt::Runtime& runtime = context.served_runtime();
    // The risk is not accepted on the user's behalf, so a load that is refused ends the verb with
    // that error before anything is measured.
    rt::load(runtime, model_id, rt::AcceptRisk::No);
    const rt::BenchmarkResult result = rt::benchmark(runtime, max_tokens);
    const std::string record = benchmark_json(result);
    rt::unload(runtime);
    return "--- measured ---\n" + record;
}

}  // namespace

// Renders the result as JSON indented by two spaces, turning the library's exceptions into the
// console's own error type.
std::string benchmark_json(const rt::BenchmarkResult& result) {
    core::json::Json record = rt::to_json(result);
    // JSON has no way to write infinity or NaN, so a speed that is not finite is recorded as null.
    // A missing speed is left as `to_json` wrote it.
    if (result.tokens_per_second && !std::isfinite(*result.tokens_per_second))
        record["tokens_per_second"] = nullptr;
    try {
        // Writing can fail even though the record is complete: the library throws on a string that
        // is not valid UTF-8.
        return record.dump(2);
    } catch (const core::json::Json::exception& error) {
        throw core::CoreError::invalid_input(error.what());
    }
}

// The settings are loaded before the subcommand is examined, so a stored row that cannot be read
// fails every subcommand, including those that make no use of it.
std::string hardware_command(CliContext& context, std::span<const std::string> words) {
    const core::AppSettings settings = storage::load_settings(*context.storage);
    // No word and an empty word both mean the full report.
    const std::string sub = words.empty() ? std::string() : words[0];
    if (sub.empty() || sub == "report") return machine_block(context, settings);
    // An empty model id is taken as none given, which leaves out the verdict; `profiles` and
    // `benchmark` refuse an empty id instead.
    if (sub == "memory" || sub == "diagnose")
        return memory_report(context, words.size() > 1 && !words[1].empty()
                                          ? std::optional<std::string>(shown(words[1]))
                                          : std::nullopt);
    if (sub == "recommend") return recommendations(context, settings);
    if (sub == "profiles")
        return profile_plans(context, settings, shown(required_arg(words, 1, "a model id")));
    if (sub == "benchmark") return benchmark(context, words);
    throw core::CoreError::invalid_input(
        fmt::format("unknown hardware command: {}\n\n{}", shown(sub), usage_text()));
}

}  // namespace sorvanel::desktop::cli
