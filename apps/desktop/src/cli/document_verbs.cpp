/*
 * Reads one document and reports on it, either from its text alone or by running a model task over
 * it. The file is read before the subcommand is looked at, so a path that cannot be read is
 * reported ahead of an unknown subcommand. The task branch takes the model from the runtime's
 * current status, so a model must be ready before the verb starts. Whatever report comes back
 * passes through one filter for control characters on its way out.
 */
#include "cli/document_verbs.hpp"

#include "cli/console_text.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/chunks.hpp"
#include "sorvanel/documents/reader.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace sorvanel::desktop::cli {

namespace {

namespace chunks = documents::chunks;
namespace reader = documents::reader;
namespace task = documents::task;
namespace rt = llama::runtime;

std::string_view short_format_name(reader::DocumentFormat format) {
    switch (format) {
        case reader::DocumentFormat::PlainText:
            return "txt";
        case reader::DocumentFormat::Markdown:
            return "md";
        case reader::DocumentFormat::Docx:
            return "docx";
        case reader::DocumentFormat::Pdf:
            return "pdf";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new format is not handled.
    return "txt";
}

// A path such as "docs/" has no last component and is named "document". Bytes that are not UTF-8
// are replaced for display; the file itself was opened by the original path.
std::string document_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.empty() ? std::string("document") : core::text::from_utf8_lossy(name);
}

std::string describe(const std::string& name, const reader::DocumentText& document) {
    return fmt::format(
        "--- {} ---\nformat:     {}\ncharacters: {}\nwords:      {}\ntokens:     ~{} (estimate "
        "from length, not a tokenizer count)\ntruncated:  {}\n--- first 400 characters ---\n{}",
        name, short_format_name(document.format), document.characters, document.words,
        chunks::estimate_tokens(document.text), true_false(document.truncated),
        core::chat::take_chars(document.text, 400));
}

// Runs one task on the loaded model and reports both the answer and how much of the document it
// covers. Takes `document` by value because its text is moved into the task input, so the report
// below draws on `parts` and `outcome` instead.
std::string run_document_task(CliContext& context, std::span<const std::string> words,
                              documents::TaskKind kind, const std::string& name,
                              reader::DocumentText document) {
    // The question or other input may come as several words: `ask a.txt what is due` gives "what
    // is due". Words 0 and 1 are the subcommand and the path.
    std::string joined;
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (i > 2) joined += ' ';
        joined += words[i];
    }
    // The order matters: the context length is asked for first, with its own error, because
    // `std::get` on a status other than Ready would throw `std::bad_variant_access` and not a
    // CoreError.
    const rt::RuntimeStatus status = context.runtime->read_status();
    documents::TaskInput input;
    input.context_length = task::context_length_or_error(status);
    const auto& ready = std::get<rt::status::Ready>(status);
    const core::AppSettings settings = storage::load_settings(*context.storage);
    input.name = name;
    input.text = std::move(document.text);
    input.input = shown(joined);
    input.ui_language = settings.language == core::UiLanguage::De ? "de" : "en";
    input.model_id = ready.model.model_id;
    input.kind = kind;
    input.thinking = ready.model.thinking;

    // Split and selected here for the counts in the report; `run_task` is given the whole input,
    // not these parts. Both must come from the same `input`, or the counts would describe another
    // split.
    const std::vector<chunks::TextPart> parts = chunks::split_for_budget(input);
    const chunks::Selection selection = chunks::select_parts(kind, parts);
    const auto started = std::chrono::steady_clock::now();
    // Filled by position, so the order must follow the members of `RunHooks`. The second hook
    // drops the text it is handed, since the report prints the finished answer.
    const task::RunHooks hooks{
        [] { return false; },
        [](const std::string&) {},
        print_pass(context.console.err),
        task::runtime_token_counter(*context.runtime),
    };
    const task::TaskOutcome outcome =
        task::run_task(task::runtime_generator(*context.runtime), input, "cli", hooks);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    // "complete" is true for every coverage except a partial one, and "seconds" times the task run
    // alone, without reading or splitting the file.
    return fmt::format(
        "--- {}: {} ---\nchunks:   {} ({} sent)\ncoverage: {}\ncomplete: {}\nescaped:  {} (a "
        "fence marker inside the document was neutralised)\naddressed-to-ai: {} (heuristic "
        "warning for the reader, not a verdict)\nseconds:  {:.1f}\n--- result ---\n{}",
        name, words[0], parts.size(), selection.positions.size(),
        chunks::coverage_key(outcome.coverage),
        true_false(!std::holds_alternative<chunks::PartialCoverage>(outcome.coverage)),
        true_false(outcome.fence_was_escaped), true_false(outcome.looks_like_injection),
        seconds.count(), core::text::trim(outcome.text));
}

std::string document_text(CliContext& context, std::span<const std::string> words) {
    // Guards `words[0]` and `words[1]` below, so a lone subcommand gets this message even when it
    // is unknown.
    if (words.size() < 2) throw core::CoreError::invalid_input("a document path is required");
    const std::filesystem::path path(words[1]);
    reader::DocumentText document = reader::read_document(path);
    const std::string name = document_name(path);
    const std::string& sub = words[0];
    if (sub == "read") return describe(name, document);
    if (sub == "summarize")
        return run_document_task(context, words, documents::TaskKind::Summarize, name,
                                 std::move(document));
    if (sub == "ask")
        return run_document_task(context, words, documents::TaskKind::Ask, name,
                                 std::move(document));
    if (sub == "translate")
        return run_document_task(context, words, documents::TaskKind::Translate, name,
                                 std::move(document));
    throw core::CoreError::invalid_input(fmt::format("unknown document command: {}", shown(sub)));
}

}  // namespace

// The callback keeps the bare stream pointer, so `err` must stay open as long as the callback is
// used. Progress items other than a pass are ignored.
std::function<void(task::TaskProgress)> print_pass(std::FILE* err) {
    return [err](task::TaskProgress item) {
        if (const auto* pass = std::get_if<task::PassProgress>(&item)) {
            std::fputs(fmt::format("pass {} of {}\n", pass->index, pass->total).c_str(), err);
            // Flushed line by line so that a redirected stream shows each pass while the task is
            // still running.
            std::fflush(err);
        }
    };
}

std::string document_command(CliContext& context, std::span<const std::string> words) {
    // The document's own text and the model's answer reach the terminal.
    return visible_controls(document_text(context, words));
}

}  // namespace sorvanel::desktop::cli
