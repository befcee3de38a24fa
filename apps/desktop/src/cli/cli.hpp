#pragma once

// The console mode: the same executable started with a verb. `cli_main` finds
// the verb or the help and version words, reads the global options, builds
// the context, runs the verb, releases the context (which stops a server it
// started) and only then prints the result: the text on standard output with
// status 0, or "error [code]: text" on standard error with status 1 (status
// 2 when the words themselves are wrong: an unknown command, an empty
// `--data-dir`, a missing word found before anything was loaded).

#include "cli/context.hpp"
#include "cli/usage_error.hpp"

#include "sorvanel/core/error.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace sorvanel::desktop::cli {

// A text to print, or the failure to report.
using CliResult = std::variant<std::string, core::CoreError, UsageError>;

// The mistake in words that hold no console verb and no help word, or that
// give `--data-dir` an empty path: a word that is neither a window option
// nor an option's value ("unknown command: modle (did you mean model?)").
// None when the words are fine for a window.
std::optional<UsageError> find_word_mistake(std::span<const std::string> args);

// Runs on the context between its set-up and the verb; tests lay a fixed
// machine and server over it. The program passes none.
using ContextHook = std::function<void(CliContext&)>;

// The arguments without the program name, as the bytes they are. Returns the
// exit status, 0, 1 or 2.
int cli_main(std::span<const std::string> args, Console console = {}, const ContextHook& hook = {});

// The result of one run, before printing.
CliResult dispatch_cli(std::span<const std::string> args, Console console = {},
                       const ContextHook& hook = {});

// One verb on a context already built: `words` are the positional words,
// the subcommand first. Throws CoreError.
std::string run_verb(std::string_view verb, CliContext& context,
                     std::span<const std::string> words);

// Prints a result as the console does and answers the exit status. A reader
// that went away (a broken pipe) is no failure.
int print_result(const CliResult& result, std::FILE* out, std::FILE* err);

}  // namespace sorvanel::desktop::cli
