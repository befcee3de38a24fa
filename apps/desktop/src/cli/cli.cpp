#include "cli/cli.hpp"

#include "cli/agent_verbs.hpp"
#include "cli/chat_repl.hpp"
#include "cli/console_text.hpp"
#include "cli/document_verbs.hpp"
#include "cli/hardware_verbs.hpp"
#include "cli/model_verbs.hpp"
#include "cli/plugin_verbs.hpp"
#include "cli/runtime_verbs.hpp"
#include "cli/usage.hpp"
#include "cli/voice_verbs.hpp"
#include "cli/words.hpp"
#include "services/diagnostics_report.hpp"
#include "services/update.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sorvanel::desktop::cli {

namespace {

constexpr std::string_view kLogTarget = "sorvanel_desktop::cli";

// Asks the feed; never downloads.
std::string update_check(const CliContext& context) {
    const update::UpdateCheck check = update::fetch_latest(context.update_feed);
    return fmt::format("current   {}\nlatest    {}\n{}", check.current, check.latest,
                       check.newer_available
                           ? fmt::format("A newer version is available: {}", check.download_page)
                           : std::string("This is the latest version."));
}

std::string diagnostics(CliContext& context) {
    return support::diagnostics_report({context.layout.root, context.storage.get(),
                                        context.models_folder(), &context.served_runtime(),
                                        support::system_facts(), context.plugins.get()});
}

// Edits between two words, a swap of neighbours counting as one: "modle" is
// one edit from "model".
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The candidate a mistyped word most likely meant: at most two edits away,
// and no more than a third of the candidate changed.
std::optional<std::string_view> nearest(std::string_view word,
                                        std::span<const std::string_view> candidates) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (const auto candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        if (distance > 2 || distance * 3 > candidate.size()) continue;
        if (!best || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

UsageError unknown_word(const std::string& word) {
    const bool option = word.starts_with("-");
    const auto guess = option ? nearest(word, kOptionWords) : nearest(word, kCommandWords);
    return UsageError(fmt::format("unknown {}: {} ({})", option ? "option" : "command", shown(word),
                                  guess ? fmt::format("did you mean {}?", *guess)
                                        : std::string("`sorvanel help` lists them all")));
}

// What a console verb needs that is missing from its words, found before the
// set-up loads anything.
void check_verb_words(std::string_view verb, std::span<const std::string> positional) {
    if (verb != "document" || positional.size() < 2 || positional[0] != "translate") return;
    // The words after the path are the language; blank ones name none.
    const bool blank = std::all_of(positional.begin() + 2, positional.end(),
                                   [](const auto& word) { return core::text::trim(word).empty(); });
    if (blank)
        throw UsageError(
            "expected a language to translate into (document translate <path> <language>)");
}

// Writes all of `text`; false with errno set when a write or the flush fails.
bool write_all(std::FILE* stream, std::string_view text) {
    ::flockfile(stream);
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    ::funlockfile(stream);
    if (written != text.size()) return false;
    return std::fflush(stream) == 0;
}

}  // namespace

std::string run_verb(std::string_view verb, CliContext& context,
                     std::span<const std::string> words) {
    if (verb == "plugin") return plugin_command(context, words);
    if (verb == "model") return model_command(context, words);
    if (verb == "hardware") return hardware_command(context, words);
    if (verb == "runtime") return runtime_command(context, words);
    if (verb == "chat") return chat_repl(context, words);
    if (verb == "document") return document_command(context, words);
    if (verb == "agent") return agent_command(context, words);
    if (verb == "voice") return voice_command(context, words);
    // Both take no words: "update", "update check" and "update now" are one check.
    if (verb == "update") return update_check(context);
    if (verb == "diagnostics") return diagnostics(context);
    // Every word of the verb list has its branch above.
    throw core::CoreError::invalid_input(fmt::format("unknown verb: {}", shown(verb)));
}

std::optional<UsageError> find_word_mistake(std::span<const std::string> args) {
    const auto verb_at = find_word(args, kConsoleVerbs);
    if (verb_at) {
        // The console reads its options itself; only an empty folder is
        // caught here, before the log is opened in it.
        std::vector<std::string> others(args.begin(), args.end());
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(*verb_at));
        try {
            read_options(others);
        } catch (const UsageError& mistake) {
            return mistake;
        } catch (const core::CoreError&) {
            // Reported by the run itself, with status 1.
        }
        return std::nullopt;
    }
    if (find_word(args, kHelpWords)) return std::nullopt;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (std::find(kValueOptions.begin(), kValueOptions.end(), word) != kValueOptions.end()) {
            if (word == "--data-dir" && i + 1 < args.size() && args[i + 1].empty())
                return UsageError(std::string(kEmptyDataDir));
            ++i;  // a lone option at the end is passed over, as before
            continue;
        }
        if (std::find(kWindowFlags.begin(), kWindowFlags.end(), word) != kWindowFlags.end())
            continue;
        return unknown_word(word);
    }
    return std::nullopt;
}

CliResult dispatch_cli(std::span<const std::string> args, Console console,
                       const ContextHook& hook) {
    try {
        const auto verb_at = find_word(args, kConsoleVerbs);
        if (!verb_at) {
            const auto word_at = find_word(args, kHelpWords);
            if (word_at && (args[*word_at] == "--version" || args[*word_at] == "-V"))
                return version_line();
            if (word_at) return usage_text();
            if (auto mistake = find_word_mistake(args)) return *mistake;
            return usage_text();
        }
        const std::string& verb = args[*verb_at];

        std::vector<std::string> others(args.begin(), args.end());
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(*verb_at));
        const GlobalOptions options = read_options(others);
        check_verb_words(verb, options.positional);
        // The context lives only as long as the verb: releasing it stops a
        // server the run started before anything is printed.
        // The report has a line for settings it cannot read, so they do not
        // stop it.
        std::unique_ptr<CliContext> context = build_context(
            options, console,
            verb == "diagnostics" ? UnreadableSettings::UseDefaults : UnreadableSettings::Fail);
        if (hook) hook(*context);
        context->load_progress = std::make_unique<LoadProgress>(context->runtime, console.err,
                                                                context->load_progress_every);
        load_first_model(*context, options);
        std::string text = run_verb(verb, *context, options.positional);
        context.reset();
        return text;
    } catch (const UsageError& mistake) {
        return mistake;
    } catch (const core::CoreError& error) {
        return error;
    } catch (const std::exception& error) {
        // The console's one boundary: nothing may end the run unreported.
        core::log::error(kLogTarget, "the console command failed", {{"error", error.what()}});
        return core::CoreError::runtime(error.what());
    }
}

int print_result(const CliResult& result, std::FILE* out, std::FILE* err) {
    if (const auto* text = std::get_if<std::string>(&result)) {
        if (write_all(out, *text + "\n")) return 0;
        if (errno == EPIPE) return 0;
        const std::string why = std::strerror(errno);
        write_all(err, fmt::format("cannot write the output: {}\n", why));
        return 1;
    }
    const auto* mistake = std::get_if<UsageError>(&result);
    const core::CoreError& error = mistake ? *mistake : std::get<core::CoreError>(result);
    const std::string line =
        fmt::format("error [{}]: {}\n", core::error_code(error), error.display());
    if (!write_all(err, line) && errno != EPIPE) {
        const std::string why = std::strerror(errno);
        write_all(err, fmt::format("cannot write the output: {}\n", why));
    }
    return mistake ? 2 : 1;
}

int cli_main(std::span<const std::string> args, Console console, const ContextHook& hook) {
    const CliResult result = dispatch_cli(args, console, hook);
    return print_result(result, console.out, console.err);
}

}  // namespace sorvanel::desktop::cli
