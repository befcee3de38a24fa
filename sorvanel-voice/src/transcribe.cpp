// The speech program is whisper-cli. Two of its habits are mended here: it
// ends with status 0 even when it could not read the audio (it says "error:"
// on standard error and goes on), so an empty result with such a line is the
// program's failure, not silence; and with --no-timestamps it prints every
// segment on one line, so its non-speech markers are removed as bracketed
// spans between blanks rather than as whole lines.

#include "sorvanel/voice/transcribe.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/voice/level.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sched.h>

namespace sorvanel::voice::transcribe {

namespace log = core::log;

namespace {

// Far more than any transcript of fifteen minutes of speech.
constexpr std::size_t kOutputLimit = std::size_t{4} * 1024 * 1024;
constexpr std::uint32_t kMaxThreads = 8;

using core::text::split_lines;

bool is_blank(std::string_view line) { return core::text::trim(line).empty(); }

// The program separates words with ASCII blanks; a byte of a multi-byte
// character is never one.
bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Removes "[...]" spans that begin after a blank (or the line's start) and
// end before one (or the line's end), then joins the words with one blank.
std::string without_markers(std::string_view line) {
    std::string kept;
    std::size_t at = 0;
    while (at < line.size()) {
        const bool at_word_start = at == 0 || is_blank_byte(line[at - 1]);
        if (line[at] == '[' && at_word_start) {
            std::size_t close = line.find(']', at + 1);
            while (close != std::string_view::npos && close + 1 < line.size() &&
                   !is_blank_byte(line[close + 1]))
                close = line.find(']', close + 1);
            if (close != std::string_view::npos) {
                kept.push_back(' ');
                at = close + 1;
                continue;
            }
        }
        kept.push_back(line[at]);
        ++at;
    }
    std::string joined;
    for (const auto word : core::text::split_words(kept)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
    }
    return joined;
}

std::string valid_or_empty(std::string text) {
    return core::text::is_valid_utf8(text) ? std::move(text) : std::string();
}

// The model as the program receives it, and the folder it runs in: a plain
// ASCII file name from within its folder, since the program opens its
// argument with the narrow C library and cannot be trusted with other names.
std::pair<std::string, std::optional<std::string>> model_argument(
    const std::filesystem::path& model) {
    const std::string name = model.filename().string();
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!model.parent_path().empty() && !name.empty() && ascii)
        return {name, model.parent_path().string()};
    return {model.string(), std::nullopt};
}

// The file is read in blocks, so a long one costs bounded memory. A file this
// reader cannot read, or one too odd to judge, goes to the program, which
// may still read it.
void level_gate(const std::filesystem::path& clip, ClipSource source) {
    std::optional<level::LevelMeter> meter;
    const auto read =
        read_wav_file_blocks(clip, [&](std::uint32_t rate, std::span<const float> samples) {
            if (!meter) meter.emplace(rate);
            meter->add(samples);
        });
    if (!read) return;
    if (!meter) meter.emplace(*read);  // a file without samples
    if (meter->overflowed()) {
        log::debug(kLogTarget, "the file is too odd to judge its level; handed on as it is");
        return;
    }
    const auto verdict = meter->finish();
    switch (verdict.verdict) {
        case level::Verdict::Silence:
            log::info(kLogTarget, "the recording is silent; not transcribed",
                      {{"peak_dbfs", static_cast<double>(verdict.peak_dbfs)}});
            throw source == ClipSource::File ? VoiceError::silent_file()
                                             : VoiceError(VoiceErrorKind::Silence);
        case level::Verdict::SteadyNoise:
            log::info(kLogTarget, "the recording holds only steady noise; not transcribed",
                      {{"peak_dbfs", static_cast<double>(verdict.peak_dbfs)},
                       {"level", verdict.debug()}});
            throw VoiceError(VoiceErrorKind::NothingRecognised);
        case level::Verdict::Sound:
            break;
    }
}

}  // namespace

std::string recognised_text(std::string_view output) {
    std::string text;
    for (const auto line : split_lines(output)) {
        const std::string kept = without_markers(core::text::trim(line));
        if (kept.empty()) continue;
        if (!text.empty()) text.push_back(' ');
        text += kept;
    }
    return text;
}

std::string last_error_lines(std::string_view error_output) {
    auto lines = split_lines(error_output);
    std::string joined;
    int taken = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && taken < 3; ++it) {
        std::string_view line = *it;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_blank(line)) continue;
        if (taken++ > 0) joined += " / ";
        joined += line;
    }
    return joined;
}

std::uint32_t transcription_threads(std::optional<std::uint32_t> processors) {
    if (!processors) return 2;
    if (*processors <= 1) return 1;
    return std::clamp<std::uint32_t>(*processors / 2, 1, kMaxThreads);
}

std::uint32_t transcription_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return transcription_threads(std::nullopt);
    return transcription_threads(static_cast<std::uint32_t>(CPU_COUNT(&set)));
}

Transcription transcribe_clip(const std::filesystem::path& program,
                              const std::filesystem::path& model, const std::filesystem::path& clip,
                              VoiceLanguage language, std::uint32_t threads,
                              const std::atomic<bool>& cancel, const RunLimits& limits,
                              ClipSource source) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model, ec))
        throw VoiceError(VoiceErrorKind::NoSpeechModel);
    if (!std::filesystem::is_regular_file(clip, ec))
        throw VoiceError::audio(fmt::format("no clip to transcribe at {}", clip.string()));

    level_gate(clip, source);
    const auto started = std::chrono::steady_clock::now();

    const auto [model_arg, working_dir] = model_argument(model);
    platform::SpawnOptions options;
    options.program = program.string();
    options.args = {"--model",         model_arg,
                    "--file",          "-",
                    "--output-file",   "clip",
                    "--language",      std::string(language_code(language)),
                    "--threads",       std::to_string(threads),
                    "--no-timestamps", "--no-prints"};
    options.working_dir = working_dir;
    options.stdout_mode = platform::Output::Pipe;
    options.stderr_mode = platform::Output::Pipe;
    const platform::Fd input = platform::open_fd(clip, O_RDONLY);
    if (!input.valid()) {
        throw VoiceError::audio(fmt::format("cannot open the clip at {}: {}", clip.string(),
                                            core::io_error_text(errno)));
    }
    options.stdin_from = &input;

    std::optional<platform::Child> child;
    try {
        child = platform::spawn(options);
    } catch (const platform::SpawnError& e) {
        throw VoiceError::backend(core::explain_spawn_failure(program.string(), e.os_error()));
    }

    platform::CaptureLimits capture;
    capture.time_limit = limits.deadline;
    capture.stop_requested = [&cancel] { return cancel.load(); };
    capture.check_interval = std::chrono::milliseconds(50);
    capture.keep_bytes = kOutputLimit;
    capture.keep_stderr = platform::CaptureLimits::Keep::Last;
    platform::CapturedOutput run = [&] {
        try {
            return platform::capture_output(*child, capture);
        } catch (const core::CoreError& e) {
            // The child's owner kills and reaps it on the way out.
            throw VoiceError::backend("cannot wait for the backend: " + e.message());
        }
    }();
    switch (run.end) {
        case platform::CaptureEnd::Stopped:
            throw VoiceError(VoiceErrorKind::Cancelled);
        case platform::CaptureEnd::TimedOut:
            throw VoiceError::backend("the speech backend did not finish in fifteen minutes");
        case platform::CaptureEnd::Exited:
            break;
    }

    const std::string out = valid_or_empty(std::move(run.out));
    const std::string err = valid_or_empty(std::move(run.err));
    // A process ended by a signal is a failure too, never a status 0.
    if (!run.status.success()) {
        const std::string lines = last_error_lines(err);
        throw VoiceError::backend(
            lines.empty() ? "the speech backend exited with " + run.status.describe() : lines);
    }
    std::string text = recognised_text(out);
    if (text.empty()) {
        // Status 0 after "error: failed to read audio file": its failure,
        // reported with the lines up to that one.
        const auto lines = split_lines(err);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (core::text::trim(*it).starts_with("error:")) {
                const auto upto = static_cast<std::size_t>(it.base() - lines.begin());
                const auto end = static_cast<std::size_t>(lines[upto - 1].data() - err.data()) +
                                 lines[upto - 1].size();
                throw VoiceError::backend(last_error_lines(std::string_view(err).substr(0, end)));
            }
        }
        throw VoiceError(VoiceErrorKind::NothingRecognised);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return {std::move(text), std::string(language_code(language)),
            static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace sorvanel::voice::transcribe
