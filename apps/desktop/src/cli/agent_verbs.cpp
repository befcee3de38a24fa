/*
 * Turns the words of one agent command into the text printed for it. The stored grants are loaded
 * into a fresh jail first, then the first word picks a branch, and searches, reads and path checks
 * go through that jail. Listing, reading, inspecting and document text share one step runner,
 * which throws a refused step as a CoreError. A question is always searched first, and the model
 * is asked only when one is ready or loading. The finished text goes through the control-character
 * filter before it is returned.
 */
#include "cli/agent_verbs.hpp"

#include "cli/console_text.hpp"
#include "cli/runtime_verbs.hpp"
#include "cli/usage.hpp"
#include "services/agent_state.hpp"

#include "sorvanel/agent/citation.hpp"
#include "sorvanel/agent/plan.hpp"
#include "sorvanel/agent/prompt.hpp"
#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/storage/grants.hpp"

#include <fmt/format.h>

#include <charconv>

namespace sorvanel::desktop::cli {

namespace {

namespace jail = sorvanel::agent::jail;
namespace execute = sorvanel::agent::execute;
namespace search = sorvanel::agent::search;
namespace citation = sorvanel::agent::citation;
namespace client = llama::client;
namespace rt = llama::runtime;

constexpr std::size_t kPromptChars = 24'000;
constexpr std::uint32_t kAnswerTokens = 400;

// For optional words: a missing one is a normal answer here, where `required_arg` is used for
// words a command cannot do without.
std::optional<std::string> word_at(std::span<const std::string> words, std::size_t index) {
    if (index < words.size()) return words[index];
    return std::nullopt;
}

// A file name from a granted folder, printed so that it stays one line.
std::string name_shown(std::string_view name) { return visible_controls(name, LineFeeds::Escape); }

// The whole citation is escaped after formatting, so a line feed in a file name cannot add a line
// to a list of sources.
std::string cite(const execute::StepSource& source) {
    return name_shown(
        citation::format_citation(source.path, source.from_line, source.to_line, source.page));
}

std::string grants_text(const std::vector<core::FolderGrant>& grants) {
    if (grants.empty()) return "No folder has been granted. Nothing is readable.\n";
    std::string text;
    for (const auto& grant : grants) {
        // "enabled " carries a trailing space to match the eight characters of "disabled", which
        // keeps the columns after it aligned.
        text += fmt::format("{}  {}  {}  {}\n", grant.id, grant.enabled ? "enabled " : "disabled",
                            grant.available ? "present" : "missing", name_shown(grant.path));
    }
    return text + "\nAccess is read-only. Nothing here can write, delete or run anything.\n";
}

// The line on files a search left out for having several names; none when
// there were none.
std::string skipped_text(const search::SearchOutcome& outcome) {
    if (outcome.skipped_several_names == 0) return {};
    return fmt::format(
        "{} file(s) skipped: they have more than one name (hard links), and Sorvanel reads only "
        "files with a single name\n",
        outcome.skipped_several_names);
}

std::string search_text(const jail::Jail& jail, std::span<const std::string> words) {
    search::SearchQuery query;
    query.content = shown(required_arg(words, 1, "text to search for"));
    query.extensions = extension_list(word_at(words, 2));
    // The callback always answers false, so the console never stops a walk itself; `kAgentLimits`
    // is what bounds it.
    const search::SearchOutcome outcome =
        search::walk(jail, jail.generation(), query, kAgentLimits, [] { return false; });
    std::string text;
    // One output line per matching line, while the total below counts files: two hits with three
    // lines and one line print four lines and "2 file(s)". A hit without lines prints nothing here
    // but still counts.
    for (const auto& hit : outcome.hits) {
        for (const auto& line : hit.lines)
            text += fmt::format("{}:{}: {}\n", name_shown(hit.relative_path), line.line,
                                visible_controls(line.text, LineFeeds::Escape));
    }
    text += fmt::format("\n{} file(s), {} examined, {} bytes read, {} ms, stopped: {}\n",
                        outcome.hits.size(), outcome.files_examined, outcome.bytes_read,
                        outcome.millis, search::stop_reason_text(outcome.stopped_because));
    return text + skipped_text(outcome);
}

// A refusal is the answer the user asked for, so it comes back as text with its code instead of
// being thrown as in `run_agent_step`.
std::string resolve_text(const jail::Jail& jail, std::string_view path) {
    const auto resolved = jail::resolve_path(jail.snapshot(), path);
    if (resolved)
        return fmt::format("allowed: {}\n", name_shown(resolved.value().checked.path.native()));
    return fmt::format("refused [{}]: {}\n", resolved.error().code(), resolved.error().display());
}

std::string hit_line(const search::AgentHit& hit) {
    const std::string name = name_shown(hit.relative_path);
    // This return also protects `front()` and `back()` below, which must not be called on an empty
    // list.
    if (hit.lines.empty()) return name + "\n";
    const std::uint64_t first = hit.lines.front().line;
    const std::uint64_t last = hit.lines.back().line;
    // Only the outer lines are shown, gaps included: matches on 12, 15 and 40 give `name:12-40`, a
    // single match on 12 gives `name:12`.
    if (first == last) return fmt::format("{}:{}\n", name, first);
    return fmt::format("{}:{}-{}\n", name, first, last);
}

// A model still loading counts as well as a ready one. Any other state, dormant included, gives
// none, and `ask_text` then ends with the search result.
std::optional<std::string> answering_model(const rt::RuntimeStatus& status) {
    if (const auto* ready = std::get_if<rt::status::Ready>(&status)) return ready->model.model_id;
    if (const auto* loading = std::get_if<rt::status::Loading>(&status)) return loading->model_id;
    return std::nullopt;
}

std::string ask_text(CliContext& context, const jail::Jail& jail, const std::string& question) {
    const auto plan = sorvanel::agent::plan::plan_question(question);
    search::SearchOutcome outcome = search::search(jail, jail.generation(), plan.query, plan.exact,
                                                   kAgentLimits, [] { return false; });
    // Works on the same hits that `build_prompt` reads further down, so it has to come before the
    // prompt is built.
    execute::collect_fragments(jail, outcome.hits, kAgentLimits);

    std::string text = fmt::format("plan: {}\n\n", plan.explanation);
    for (const auto& hit : outcome.hits) text += hit_line(hit);
    text += fmt::format("\n{} file(s) matched. {}\n", outcome.hits.size(),
                        plan.exact ? "The search term came from your question."
                                   : "The search term was guessed; name a function or quote a "
                                     "phrase for a better result.");
    text += skipped_text(outcome);

    const std::optional<std::string> model_id = answering_model(context.runtime->read_status());
    // Having no model is not an error: the plan and the matches gathered so far are returned with
    // a hint.
    if (!model_id) {
        return text +
               "\nNo model is loaded, so this is the search result without an explanation. Add "
               "`--model <model-id>` to load one for this command.\n";
    }
    const auto prompt = sorvanel::agent::prompt::build_prompt(
        question, outcome.hits, kPromptChars, sorvanel::agent::prompt::PromptLanguage::English);
    if (prompt.injection_seen) {
        text +=
            "\nNote: a file contained text trying to instruct the assistant. It was passed "
            "through as data.\n";
    }
    client::GenerationRequest request =
        console_request("agent-cli", *model_id, prompt.text, kAnswerTokens);
    std::string answer;
    // Only token events add to the answer; other events are ignored. If this call throws, the
    // search text built above is lost with it, since it is returned only at the end.
    rt::generate(*context.runtime, std::move(request),
                 [&answer](const client::GenerationEvent& event) {
                     if (const auto* token = std::get_if<client::Token>(&event))
                         answer += token->piece;
                 });
    text += fmt::format("\n--- the model's answer ---\n{}\n\nsources:\n", core::text::trim(answer));
    // These are the sources the prompt reports, not the full hit list printed above.
    for (const auto& source : prompt.sources) text += fmt::format("  {}\n", cite(source));
    return text;
}

std::string run_step(execute::StepKind kind, const std::string& path, const jail::Jail& jail,
                     std::optional<std::uint64_t> from_line = std::nullopt,
                     std::optional<std::uint64_t> to_line = std::nullopt) {
    return run_agent_step(execute::AgentStep{kind, path, from_line, to_line}, jail, kAgentLimits);
}

std::string agent_text(CliContext& context, std::span<const std::string> words) {
    // A fresh jail holding the stored grants that are enabled and present.
    const desktop::agent::AgentState state;
    // One call fills the jail and returns the records; the list serves `grants`, which also shows
    // disabled and missing folders.
    const std::vector<core::FolderGrant> grants =
        desktop::agent::reload_grants(state, *context.storage);
    // A reference into `state`, so `state` must live as long as any branch uses the jail.
    const jail::Jail& jail = state.jail;

    // An empty first word is treated like no word at all and gets the usage text, not the
    // unknown-command error.
    if (words.empty() || words[0].empty() || words[0] == "help") return usage_text();
    const std::string& sub = words[0];
    if (sub == "grants") return grants_text(grants);
    if (sub == "allow") {
        const core::FolderGrant grant =
            jail::prepare_grant(required_arg(words, 1, "a folder to grant"), core::unix_now());
        // Only the stored record changes. The jail of this run was filled earlier, so the folder
        // becomes readable from the next command on.
        storage::upsert_agent_grant(*context.storage, grant);
        return fmt::format("granted read-only access to {}\n", grant.path);
    }
    if (sub == "revoke") {
        const std::string& id = required_arg(words, 1, "a grant id");
        storage::delete_agent_grant(*context.storage, id);
        return fmt::format("{} is no longer granted\n", shown(id));
    }
    if (sub == "search") return search_text(jail, words);
    if (sub == "list") {
        const std::string path = words.size() > 1 ? words[1] : std::string(".");
        return run_step(execute::StepKind::ListDirectory, path, jail);
    }
    if (sub == "read") {
        return run_step(execute::StepKind::ReadTextFile,
                        required_arg(words, 1, "a path inside a granted folder"), jail,
                        parse_line_number(word_at(words, 2)), parse_line_number(word_at(words, 3)));
    }
    if (sub == "inspect")
        return run_step(execute::StepKind::InspectCode, required_arg(words, 1, "a source file"),
                        jail);
    if (sub == "document")
        return run_step(execute::StepKind::ExtractDocumentText,
                        required_arg(words, 1, "a document"), jail);
    if (sub == "ask") return ask_text(context, jail, shown(required_arg(words, 1, "a question")));
    if (sub == "resolve") return resolve_text(jail, required_arg(words, 1, "a path to check"));
    throw core::CoreError::invalid_input(
        fmt::format("unknown agent command: {}\n\n{}", shown(sub), usage_text()));
}

}  // namespace

std::string run_agent_step(const execute::AgentStep& step, const jail::Jail& jail,
                           const search::SearchLimits& limits) {
    const auto outcome = execute::run_step(jail, step, limits);
    // Thrown, not returned as text, so a caller cannot mistake a refused step for file content.
    if (!outcome) throw outcome.error().to_core_error();
    const execute::StepOutput& output = outcome.value();
    std::string text = output.text;
    if (!output.sources.empty()) {
        text += "\n\nsources:\n";
        for (const auto& source : output.sources) text += fmt::format("  {}\n", cite(source));
    }
    // Tells the reader that the text above differs from what the file holds.
    if (output.redacted) text += "\n(a secret was masked)\n";
    return text;
}

// Strict decimal parsing where every failure is nullopt: "+12" gives 12 and "0" gives 0, while "",
// "+", "-3" and "12a" give nothing.
std::optional<std::uint64_t> parse_line_number(const std::optional<std::string>& word) {
    if (!word) return std::nullopt;
    std::string_view digits = *word;
    // Removes one sign only, so "++5" still fails the digit check below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // With only digits left, what can still fail is the range: 18446744073709551616, one above the
    // 64-bit maximum, is rejected instead of wrapping.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// " .RS,,tar.gz" becomes "rs" and "tar.gz": blanks and leading dots go, inner dots stay, empty
// pieces are dropped. Order and duplicates are kept, and a lone "," gives the same empty list as
// no word.
std::vector<std::string> extension_list(const std::optional<std::string>& word) {
    std::vector<std::string> list;
    if (!word) return list;
    std::string_view rest = *word;
    while (true) {
        const std::size_t comma = rest.find(',');
        // Without a comma `comma` is `npos` and `substr` takes all that remains, so the last piece
        // is handled before the loop breaks.
        std::string_view piece = core::text::trim(rest.substr(0, comma));
        while (piece.starts_with('.')) piece.remove_prefix(1);
        if (!piece.empty()) list.push_back(core::text::ascii_lower(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return list;
}

// Names must already be escaped by this point: in the joined text, a line feed from a file name
// looks the same as one from the layout.
std::string agent_command(CliContext& context, std::span<const std::string> words) {
    // File lines, file names and the model's answer reach the terminal.
    return visible_controls(agent_text(context, words));
}

}  // namespace sorvanel::desktop::cli
