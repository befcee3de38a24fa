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
#include "app/entry.hpp"
#include "services/diagnostics_report.hpp"
#include "services/update.hpp"

#include "sorvanel/core/log.hpp"

#include <fmt/format.h>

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

CliResult dispatch_cli(std::span<const std::string> args, Console console,
                       const ContextHook& hook) {
    try {
        const auto verb_at = lib::find_word(args, lib::kConsoleVerbs);
        if (!verb_at) {
            const auto word_at = lib::find_word(args, lib::kHelpWords);
            if (word_at && (args[*word_at] == "--version" || args[*word_at] == "-V"))
                return version_line();
            return usage_text();
        }
        const std::string& verb = args[*verb_at];

        std::vector<std::string> others(args.begin(), args.end());
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(*verb_at));
        const GlobalOptions options = read_options(others);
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
    const auto& error = std::get<core::CoreError>(result);
    const std::string line =
        fmt::format("error [{}]: {}\n", core::error_code(error), error.display());
    if (!write_all(err, line) && errno != EPIPE) {
        const std::string why = std::strerror(errno);
        write_all(err, fmt::format("cannot write the output: {}\n", why));
    }
    return 1;
}

int cli_main(std::span<const std::string> args, Console console, const ContextHook& hook) {
    const CliResult result = dispatch_cli(args, console, hook);
    return print_result(result, console.out, console.err);
}

}  // namespace sorvanel::desktop::cli
