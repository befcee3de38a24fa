#pragma once

// Turning the clip into text with the speech program. The clip passes the
// level gate first (silence and steady noise never start the program); the
// program then reads the clip on its standard input and prints the text on
// its standard output. The run is bounded by fifteen minutes and a cancel
// flag, both outputs are drained while it runs, and what it printed is read
// only after it has ended.

#include "sorvanel/voice/clip.hpp"
#include "sorvanel/voice/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::voice::transcribe {

inline constexpr std::string_view kLogTarget = "sorvanel_voice::transcribe";
inline constexpr std::chrono::seconds kDeadline{900};

struct Transcription {
    std::string text;
    std::string language;  // the requested code, "auto" included
    std::uint64_t milliseconds = 0;
    bool operator==(const Transcription&) const = default;
};

struct RunLimits {
    std::chrono::milliseconds deadline = kDeadline;
};

// Where the clip came from, for the words of a silent one: a recording's
// silence points at the microphone, a file's at the file.
enum class ClipSource { Recording, File };

// Blocks the calling thread until the program has ended, the deadline has
// passed or `cancel` was seen (looked at every 50 ms). Throws VoiceError.
Transcription transcribe_clip(const std::filesystem::path& program,
                              const std::filesystem::path& model, const std::filesystem::path& clip,
                              VoiceLanguage language, std::uint32_t threads,
                              const std::atomic<bool>& cancel, const RunLimits& limits = {},
                              ClipSource source = ClipSource::Recording);

// Half the processors this process may use, at least 1 and at most 8; 2 when
// the count cannot be read.
std::uint32_t transcription_threads();
std::uint32_t transcription_threads(std::optional<std::uint32_t> processors);

// The recognised text of the program's standard output: lines trimmed and
// joined with single blanks, bracketed non-speech markers ("[BLANK_AUDIO]")
// removed where they stand between blanks. Empty when nothing is left.
std::string recognised_text(std::string_view output);

// Up to three non-blank lines of standard error ending at line `last` (the
// last line when none is given), the last one first, joined with " / ".
std::string last_error_lines(std::string_view error_output);

}  // namespace sorvanel::voice::transcribe
