#pragma once

// The `voice` verb: whether the speech program, a microphone and speech
// models are there, the input devices, downloading and deleting speech
// models, transcribing a WAV file, and a short test recording through the
// same recorder, clip and transcription code as the window's microphone
// button. Progress and level lines go to standard error; the recorded clip
// is deleted again whatever the outcome.

#include "cli/context.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvanel::desktop::cli {

// `words`: the subcommand, then its words. Throws CoreError.
std::string voice_command(CliContext& context, std::span<const std::string> words);

// The seconds of `voice record`: an optional "+" and decimal digits that fit
// 64 bits; none for anything else.
std::optional<std::uint64_t> parse_seconds(std::string_view word);

}  // namespace sorvanel::desktop::cli
