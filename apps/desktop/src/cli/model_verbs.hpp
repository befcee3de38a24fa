#pragma once

// The `model` verb: the catalogue with a verdict for this machine, a
// detailed assessment, the installed models, a load preview, downloading,
// inspecting, importing, verifying and deleting. Each calls the same library
// operations as the window and writes their results as plain text.

#include "cli/context.hpp"

#include <span>
#include <string>

namespace sorvanel::desktop::cli {

// `words`: the subcommand first. Throws CoreError.
std::string model_command(CliContext& context, std::span<const std::string> words);

}  // namespace sorvanel::desktop::cli
