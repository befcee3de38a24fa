/*
 * Carries out the `model` verb: model_command picks a handler by the first word and returns the
 * text that handler builds. The handlers share no state beyond the CliContext, from which they
 * take the catalog, the models folder and the runtime. Planning, assessing, inspecting and
 * importing go through served_runtime() first, while the others work without that call. Failures
 * leave as CoreError, and a download also writes its progress to the console's error stream while
 * it runs.
 */
#include "cli/model_verbs.hpp"

#include "cli/console_text.hpp"
#include "cli/note_texts.hpp"
#include "cli/usage.hpp"
#include "services/architecture_check.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/import.hpp"
#include "sorvanel/models/local_gguf.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/machine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace sorvanel::desktop::cli {

namespace {

namespace store = models::store;
namespace download = models::download;
namespace rt = llama::runtime;

// Keeps the catalog's order, so an index into the facts is also an index into the catalog.
// catalog_models relies on this to mark the recommended row.
std::vector<core::ModelFacts> facts_of(const std::vector<models::ModelDescriptor>& catalog) {
    std::vector<core::ModelFacts> facts;
    facts.reserve(catalog.size());
    for (const auto& d : catalog) facts.push_back(models::catalog::model_facts(d));
    return facts;
}

// The fit as the console writes it: the variant name in lower case.
std::string_view fit_name(core::ModelFit fit) {
    // There is no default label, so a compiler can warn when an enumerator is added and not
    // handled. Unknown leaves the switch and shares the final return with any value outside the
    // enumeration.
    switch (fit) {
        case core::ModelFit::Good:
            return "good";
        case core::ModelFit::Tight:
            return "tight";
        case core::ModelFit::TooLarge:
            return "toolarge";
        case core::ModelFit::Unknown:
            break;
    }
    return "unknown";
}

std::string_view compatibility_name(core::ModelCompatibility c) {
    using C = core::ModelCompatibility;
    switch (c) {
        case C::Recommended:
            return "Recommended";
        case C::Compatible:
            return "Compatible";
        case C::Limited:
            return "Limited";
        case C::ReducedContext:
            return "ReducedContext";
        case C::MemoryPressure:
            return "MemoryPressure";
        case C::TooLarge:
            return "TooLarge";
        case C::UnsupportedArchitecture:
            return "UnsupportedArchitecture";
        case C::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view source_name(core::EstimateSource source) {
    switch (source) {
        case core::EstimateSource::Measured:
            return "Measured";
        case core::EstimateSource::Planned:
            return "Planned";
        case core::EstimateSource::Catalog:
            return "Catalog";
        case core::EstimateSource::Unknown:
            break;
    }
    return "Unknown";
}

// The separator goes between items only, so joined lines have no trailing newline: "a" and "b"
// with ", " give "a, b", one item stands alone, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// The server's own answer to whether it knows an architecture.
models::gguf::ArchitectureCheck served_check(CliContext& context) {
    // Called for its effect, with the returned reference dropped: the runtime has to be served
    // before the check built from it is asked about an architecture.
    context.served_runtime();
    return services::architecture_check_of(context.runtime);
}

// The id column: 34 wide, or as wide as the longest id so that the columns
// after it stay in line.
template <class Range, class IdOf>
std::size_t id_width(const Range& rows, IdOf id_of) {
    // Widths are counted in characters, not bytes, so an id with multi-byte letters does not widen
    // the column too far. A longest id of 40 characters gives 40; an empty range gives 34.
    std::size_t width = 34;
    for (const auto& row : rows) width = std::max(width, core::text::char_count(id_of(row)));
    return width;
}

// An imported model's record may not know its size; the file does.
std::optional<std::uint64_t> size_on_record_or_disk(const store::InstalledModel& model) {
    if (model.descriptor.file_size_bytes) return model.descriptor.file_size_bytes;
    std::error_code ec;
    // The error_code overload does not throw, so a file that is missing or cannot be read costs
    // its row the size and not the whole listing.
    const auto size = std::filesystem::file_size(model.path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

std::string list_models(CliContext& context) {
    // Tested before the listing, so a problem with the folder ends the verb as an Io error and is
    // not passed off as "no models installed".
    if (auto problem = store::models_folder_problem(context.models_folder()))
        throw core::CoreError::io(*problem);
    const auto installed = store::list_installed(context.models_folder());
    if (installed.empty()) return "no models installed";
    const std::size_t width =
        id_width(installed, [](const auto& m) -> const std::string& { return m.descriptor.id; });
    std::vector<std::string> lines;
    lines.reserve(installed.size());
    for (const auto& m : installed)
        lines.push_back(fmt::format("{:<{}} {}  {}  {}", m.descriptor.id, width,
                                    size_column(size_on_record_or_disk(m), 7),
                                    m.verified ? "verified" : "UNVERIFIED", m.path));
    return join(lines, "\n");
}

std::string catalog_models(CliContext& context) {
    // One snapshot and one policy serve both the recommendation and each row's fit, so the marks
    // in one table rest on the same memory figures.
    const core::HardwareProfile snapshot = context.runtime->read_snapshot();
    const core::MemoryPolicy policy = context.runtime->memory_policy();
    const auto& catalog = context.catalog;
    const auto recommended = core::pick_recommended(facts_of(catalog), snapshot, policy);
    const std::size_t width =
        id_width(catalog, [](const auto& d) -> const std::string& { return d.id; });
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& d = catalog[i];
        const core::ModelFit fit = core::fit_verdict(d.min_memory_bytes, snapshot, policy);
        lines.push_back(fmt::format(
            "{:<{}} {}  needs {:>6} MB  {:<12}{}{}", d.id, width, size_column(d.file_size_bytes, 7),
            whole_mb(d.min_memory_bytes), fit_name(fit),
            store::is_installed(context.models_folder(), d.id) ? " [installed]" : "",
            recommended == i ? " [recommended]" : ""));
    }
    return join(lines, "\n");
}

std::string plan_model(CliContext& context, const std::string& id) {
    const rt::LoadPlan plan = rt::preview_plan(context.served_runtime(), id);
    // The 13 handed to note_lines equals the width of the label column ("model" plus eight
    // blanks), so a change to the label padding has to change it too.
    return fmt::format(
        "model        {}\ncontext      {} tokens\ngpu layers   {}\nthreads      {}\n"
        "accelerator  {}\nkv cache     {}\nbudget       {}\nestimated    {}\nnotes        {}",
        id, plan.context_length, plan.gpu_layers, plan.threads, state_name(plan.accelerator),
        mb_or_unknown(plan.kv_cache_bytes), mb_or_unknown(plan.memory_budget_bytes),
        mb_or_unknown(plan.estimated_total_bytes), note_lines(plan.notes, 13));
}

// The planned figures of an installed model, as the assessment weighs them.
core::FitInputs planned_inputs(rt::Runtime& runtime, const std::string& id, bool installed) {
    core::FitInputs inputs;
    inputs.architecture_supported = true;
    // Only an installed model is planned. For the rest the planned fields stay unset and the
    // assessment has the catalog facts to go by.
    if (!installed) return inputs;
    rt::LoadPlan plan;
    try {
        plan = rt::preview_plan(runtime, id);
    } catch (const core::CoreError&) {
        return inputs;  // a model that cannot be planned is assessed from its record
    }
    inputs.planned_context = plan.target_context;
    inputs.smallest_context = rt::kMinimumContext;
    // The need may be absent. The two context lengths are then set without byte figures, so the
    // code after this must not take one as proof of the other.
    if (const auto need = rt::planned_need(plan, plan.target_context)) {
        inputs.planned_bytes = need->at_context;
        inputs.smallest_context_bytes = need->at_minimum;
    }
    return inputs;
}

// Builds one table, the catalog's models first and then the installed ones that are not in it,
// with each row weighed against the same snapshot, policy and resident bytes. With `only` set, the
// other rows are skipped and the reasons behind the verdict follow the row.
std::string assess_models(CliContext& context, const std::optional<std::string>& only) {
    rt::Runtime& runtime = context.served_runtime();
    const core::HardwareProfile snapshot = runtime.read_snapshot();
    const core::MemoryPolicy policy = runtime.memory_policy();
    const auto installed = store::list_installed(context.models_folder());
    const auto resident = rt::backend_resident_bytes(runtime);
    const core::MemoryBudget budget = core::memory_budget(snapshot, std::nullopt, policy);

    std::string out =
        fmt::format("policy {}  budget {}  loaded model holds {}\n\n", core::word(policy),
                    mb_or_unknown(budget.bytes), mb_or_unknown(resident));
    // These widths (32, 24, 8, 9, 8) repeat those of the row format below and have to change
    // together with them. They are fixed, so an id longer than 32 characters pushes the rest of
    // its row to the right.
    out += fmt::format("{:<32} {:<24} {:>8} {:>9} {:>8}  context\n", "model", "state", "needs",
                       "source", "loadable");

    // The rows point into context.catalog and into `installed`, so neither may be changed or go
    // away while the table is being built.
    std::vector<const models::ModelDescriptor*> rows;
    for (const auto& d : context.catalog) rows.push_back(&d);
    for (const auto& m : installed) {
        const bool in_catalog = std::any_of(context.catalog.begin(), context.catalog.end(),
                                            [&](const auto& d) { return d.id == m.descriptor.id; });
        // A model found in both places gets one row, taken from its catalog entry.
        if (!in_catalog) rows.push_back(&m.descriptor);
    }
    for (const auto* d : rows) {
        if (only && d->id != *only) continue;
        const bool is_installed =
            std::any_of(installed.begin(), installed.end(),
                        [&](const auto& m) { return m.descriptor.id == d->id; });
        core::FitInputs inputs = planned_inputs(runtime, d->id, is_installed);
        // The bytes held by the loaded model count as recoverable in each row, not just in that
        // model's own.
        inputs.recoverable_bytes = resident;
        const core::ModelAssessment a =
            core::assess_fit(inputs, models::catalog::model_facts(*d), snapshot, policy);
        std::string context_text = "not planned";
        if (a.planned_context) {
            context_text = std::to_string(*a.planned_context);
            // The smaller context is named only when it really is smaller: 8192 planned and 4096
            // reduced give "8192 (or 4096 if short of memory)", while 8192 and 8192 give plain
            // "8192".
            if (a.reduced_context && *a.reduced_context < *a.planned_context)
                context_text = fmt::format("{} (or {} if short of memory)", *a.planned_context,
                                           *a.reduced_context);
        }
        // The loadable column is false for an unsupported architecture alone; a model judged
        // TooLarge still reads true there.
        out += fmt::format(
            "{:<32} {:<24} {:>8} {:>9} {:>8}  {}\n", d->id, compatibility_name(a.compatibility),
            mb_or_unknown(a.required_bytes), source_name(a.required_source),
            true_false(a.compatibility != core::ModelCompatibility::UnsupportedArchitecture),
            context_text);
        if (only)
            for (const auto& reason : a.reasons) out += fmt::format("    {}\n", note_text(reason));
    }
    return out;
}

// Runs in a fixed order: find the catalog entry, stop early if the model is already installed,
// fetch with progress, then read the finished model back from the store. An id outside the catalog
// is a not-found error before anything is fetched.
std::string download_model(CliContext& context, const std::string& id) {
    const auto entry = std::find_if(context.catalog.begin(), context.catalog.end(),
                                    [&](const auto& d) { return d.id == id; });
    if (entry == context.catalog.end())
        throw core::CoreError::not_found(fmt::format("model {} is not in the catalog", id));
    const std::filesystem::path& folder = context.models_folder();
    if (store::is_installed(folder, id)) return fmt::format("{} is already installed", id);

    std::FILE* err = context.console.err;
    // Starts empty, not at 0, so that the first report is printed even when it is 0 %.
    std::optional<std::uint64_t> last_percent;
    const auto progress = [&](const download::DownloadState& state) {
        if (const auto* d = std::get_if<download::state::Downloading>(&state)) {
            // Without a total there is no percentage to work out, so nothing is printed.
            if (!d->total_bytes) return;
            // At least 1, so that a reported total of 0 cannot divide by zero.
            const std::uint64_t total = std::max<std::uint64_t>(*d->total_bytes, 1);
            // Multiplies before dividing, because whole-number division the other way round would
            // give 0 until the end: 300 of 1200 bytes is 30000 / 1200 = 25. The saturating product
            // keeps a huge count from wrapping round to a small percentage.
            const std::uint64_t percent =
                core::saturating_mul(d->received_bytes, std::uint64_t{100}) / total;
            // Redraws only when the whole percentage changes, which keeps frequent reports from
            // flooding the terminal. The speed shown is therefore as old as the last change.
            if (percent == last_percent) return;
            last_percent = percent;
            // The carriage return without a newline writes each report over the one before.
            fmt::print(err, "\r  {:>3}%  {:>5} / {:>5} MB  {:>4} MB/s", percent,
                       whole_mb(d->received_bytes), whole_mb(d->total_bytes),
                       whole_mb(d->bytes_per_second));
            std::fflush(err);
        } else if (std::holds_alternative<download::state::Verifying>(state)) {
            // Opens with a newline because the progress line was left without one.
            fmt::print(err, "\n  verifying SHA-256...\n");
            std::fflush(err);
        }
    };
    // fetch_model takes a cancel flag; the console run has nothing that sets it.
    const std::atomic<bool> never_cancelled{false};
    download::DownloadOptions options;
    options.free_disk_bytes = platform::free_disk_bytes(folder.string());
    try {
        download::fetch_model(*context.download_agent, *entry, folder, never_cancelled, options,
                              progress);
    } catch (const core::CoreError& error) {
        // Only these two kinds lead to the advice to run the command again; an error of another
        // kind goes on unchanged.
        const bool resumable =
            error.kind() == core::ErrorKind::Runtime || error.kind() == core::ErrorKind::Io;
        const auto partial = resumable ? download::partial_download_info(folder, id) : std::nullopt;
        // Rethrows the original error, either because its kind is not resumable or because no
        // partial download was found to continue from.
        if (!partial) throw;
        // The new error keeps the old kind, so a caller that goes by the kind sees no difference;
        // only the message gains the megabytes kept and the command to repeat.
        throw core::CoreError(
            error.kind(),
            fmt::format("{}. {} MB already downloaded are kept; run `sorvanel-desktop model "
                        "download {}` again to continue from there",
                        error.message(), whole_mb(partial->received_bytes), id));
    }
    // Read back from the store, so the path and the verified state printed are the recorded ones
    // and not assumed from the fetch having returned.
    const store::InstalledModel model = store::get_installed_model(folder, id);
    return fmt::format("downloaded and verified {}\n  path     {}\n  verified {}", id, model.path,
                       true_false(model.verified));
}

std::string inspect_model(CliContext& context, const std::string& path) {
    const models::gguf::GgufInspection inspection =
        store::inspect_local_gguf(path, served_check(context));
    std::string out = fmt::format(
        "{}\n  architecture   {}\n  quantisation   {}\n  context        {}\n  licence        {}\n"
        "  chat template  {}\n  thinking       {}\n  memory (est.)  {} MB",
        inspection.name, inspection.architecture, inspection.quantization_label,
        inspection.context_length ? std::to_string(*inspection.context_length) : "unknown",
        inspection.license.value_or("not stated"), inspection.has_chat_template ? "yes" : "no",
        core::thinking_mode_word(inspection.thinking), whole_mb(inspection.estimated_memory_bytes));
    if (inspection.problems.empty()) return out + "\n  can be added";
    // Each problem gets its own line, so a file with two of them shows both reasons at once.
    for (const auto& problem : inspection.problems)
        out += fmt::format("\n  cannot be added: {}", store::import_problem_key(problem));
    return out;
}

std::string import_model(CliContext& context, const std::string& path) {
    const std::atomic<bool> never_cancelled{false};
    const store::InstalledModel model = store::import_gguf_file(
        context.models_folder(), path, served_check(context), never_cancelled);
    return fmt::format(
        "imported as {}\n  path     {}\n  verified {} (no published checksum exists for an "
        "imported file)",
        model.descriptor.id, model.path, true_false(model.verified));
}

std::string verify_model(CliContext& context, const std::string& id) {
    // The outcome carries a computed hash that all three answers print. A mismatch comes back as
    // text like the other two and is not thrown.
    const models::VerifyOutcome outcome = store::verify_installed(context.models_folder(), id);
    using Kind = models::VerifyOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Verified:
            return fmt::format("{} is verified\n  sha256 {}", id, outcome.computed);
        case Kind::Mismatch:
            return fmt::format("{} FAILED its integrity check\n  expected {}\n  actual   {}", id,
                               outcome.expected, outcome.computed);
        case Kind::NoTrustedChecksum:
            break;
    }
    return fmt::format("{} has no published checksum to verify against\n  its own sha256 is {}", id,
                       outcome.computed);
}

// The runtime lets go of the model first, as the window's delete does, so no
// server of this run keeps a file that is about to go.
std::string delete_model(CliContext& context, const std::string& id) {
    // The file removal is handed over as a callback so that it happens under the release. An
    // exception from either leaves before the "deleted" line is returned.
    rt::release_model_and(*context.runtime, id,
                          [&] { store::delete_model_files(context.models_folder(), id); });
    return fmt::format("{} deleted", id);
}

}  // namespace

std::string model_command(CliContext& context, std::span<const std::string> words) {
    // The test for no words has to come first, since words[0] on an empty span is undefined.
    if (words.empty() || words[0] == "help") return usage_text();
    const std::string& sub = words[0];
    if (sub == "catalog") return catalog_models(context);
    // An empty second word counts as none given, so it yields the whole table and not a search for
    // an empty id.
    if (sub == "assess")
        return assess_models(context, words.size() > 1 && !words[1].empty()
                                          ? std::optional<std::string>(shown(words[1]))
                                          : std::nullopt);
    if (sub == "list") return list_models(context);
    if (sub == "plan") return plan_model(context, shown(required_arg(words, 1, "a model id")));
    if (sub == "download")
        return download_model(context, shown(required_arg(words, 1, "a model id")));
    // A path goes on exactly as typed, because it has to name the file to open; the model ids pass
    // through shown() first.
    if (sub == "inspect")
        return inspect_model(context, required_arg(words, 1, "a path to a .gguf file"));
    if (sub == "import")
        return import_model(context, required_arg(words, 1, "a path to a .gguf file"));
    if (sub == "verify") return verify_model(context, shown(required_arg(words, 1, "a model id")));
    if (sub == "delete") return delete_model(context, shown(required_arg(words, 1, "a model id")));
    // Reached only when no subcommand matched. The usage text is part of the message, so the error
    // itself lists what can be typed.
    throw core::CoreError::invalid_input(
        fmt::format("unknown model command: {}\n\n{}", shown(sub), usage_text()));
}

}  // namespace sorvanel::desktop::cli
