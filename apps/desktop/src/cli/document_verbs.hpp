#pragma once

// The `document` verb: reads one file and describes it, or summarises,
// answers a question about or translates it with the loaded model through the
// same task runner as the window. Nothing is kept after the run.

#include "cli/context.hpp"

#include "sorvanel/documents/runner.hpp"

#include <cstdio>
#include <span>
#include <string>

namespace sorvanel::desktop::cli {

// `words`: the subcommand, the path, then the input words. Throws CoreError.
std::string document_command(CliContext& context, std::span<const std::string> words);

// The task's progress callback: "pass <n> of <total>" lines to `err`; the
// answer's pieces are not printed, the report carries the result.
std::function<void(documents::task::TaskProgress)> print_pass(std::FILE* err);

}  // namespace sorvanel::desktop::cli
