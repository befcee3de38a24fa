/*
 * Answers one `voice` subcommand: voice_command picks a handler by the first word, and the handler
 * returns its report as text. Progress and level lines go to standard error while work is under
 * way, which keeps them apart from the returned result. Transcribing a file and recording from the
 * microphone share the same path: find the speech program, find the installed model the settings
 * name, run the clip through it and add a summary line. Recording first collects samples and
 * writes them to a temporary clip.
 */
#include "cli/voice_verbs.hpp"

#include "cli/console_text.hpp"
#include "cli/usage.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/voice/capture.hpp"
#include "sorvanel/voice/clip.hpp"
#include "sorvanel/voice/download.hpp"
#include "sorvanel/voice/error.hpp"
#include "sorvanel/voice/level.hpp"
#include "sorvanel/voice/transcribe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace sorvanel::desktop::cli {

namespace {

namespace speech = voice::download;
namespace capture = voice::capture;
using voice::VoiceError;

// Used when the settings name no speech model, and printed as the default by the `models`
// subcommand.
constexpr std::string_view kDefaultSpeechModel = "whisper-base-q5_1";
// Affects only the wording of the level lines during a recording; the verdict in the final report
// comes from analyze_level.
constexpr float kSilentBelowDbfs = -50.0F;
// Also bounds how long a recording can wait, since the deadline is computed from the requested
// length.
constexpr std::uint64_t kMostSeconds = 60;
// How often a recording looks whether it has all its audio, and how long past
// twice its length it waits for a source that delivers too slowly.
constexpr std::chrono::milliseconds kRecordPoll{50};
constexpr std::uint64_t kRecordGraceSeconds = 5;

// Nothing raises it: a console run ends with Ctrl+C instead.
const std::atomic<bool> kNeverCancelled{false};

// The return after the switch covers a value that matches no case.
std::string_view verdict_name(voice::level::Verdict verdict) {
    switch (verdict) {
        case voice::level::Verdict::Silence:
            return "silence";
        case voice::level::Verdict::SteadyNoise:
            return "steady noise";
        case voice::level::Verdict::Sound:
            return "sound";
    }
    return "sound";
}

// The stored choice of speech model, installed; unlike the window, the
// console never falls back to another installed model, so the user sees
// which one the settings name.
speech::InstalledSpeechModel stored_speech_model(const CliContext& context) {
    const core::AppSettings settings = storage::load_settings(*context.storage);
    // A setting that was never stored falls back to the default id, which must still be installed
    // to be accepted below.
    const std::string id = settings.speech_model_id.value_or(std::string(kDefaultSpeechModel));
    auto installed = speech::installed_speech_model(context.layout.speech, id);
    if (!installed)
        throw core::CoreError::not_found(
            fmt::format("speech model {} is not installed", shown(id)));
    return *installed;
}

// The language comes from the transcription's result, not from the request. The line ends in a
// line break, so callers place it last.
std::string summary_line(const voice::transcribe::Transcription& text, std::string_view model,
                         std::uint32_t threads) {
    return fmt::format("model {} · language {} · {} ms · {} threads\n", model, text.language,
                       text.milliseconds, threads);
}

// Gathers facts that are useful even when voice input cannot work, so a missing backend,
// microphone or model becomes a line of the report.
std::string status(CliContext& context) {
    const std::filesystem::path& folder = context.layout.speech;
    std::string out;
    // find_speech_backend reports absence by throwing; catching it here lets the remaining lines
    // still be printed.
    try {
        const voice::binary::SpeechBackend backend = context.find_speech_backend();
        out += fmt::format(
            "backend   {}\n          {}\n", backend.path,
            backend.version.empty() ? "(the binary printed no version)" : backend.version);
    } catch (const core::CoreError& error) {
        out += fmt::format("backend   none — {}\n", error.message());
    }
    // Three outcomes are kept apart: no value means the question could not be answered, which is
    // different from a definite false.
    const std::optional<bool> microphone = capture::list_input_devices(*context.capture_host);
    out += fmt::format("microphone {}\n", !microphone   ? "could not be determined"
                                          : *microphone ? "present"
                                                        : "none found");
    out += fmt::format("models in  {}\n", folder.string());
    const auto installed = speech::installed_speech_models(folder);
    for (const auto& model : installed)
        out += fmt::format("installed  {} ({} bytes)\n", model.id, model.size_bytes);
    if (installed.empty()) out += "installed  none — voice input is off until one is downloaded\n";
    const core::AppSettings settings = storage::load_settings(*context.storage);
    out += fmt::format("language   {}\n", shown(settings.voice_language));
    return out;
}

// Walks through the known speech models, not the folder, so models that are not installed are
// listed too.
std::string models(const CliContext& context) {
    std::string out;
    for (const auto& row : speech::speech_models()) {
        const bool installed =
            speech::installed_speech_model(context.layout.speech, row.id).has_value();
        // The id is padded on the right to 20 characters and the size on the left to 10, which
        // keeps the columns straight. "whisper-base-q5_1" has 17 characters and gets three spaces
        // of padding.
        out += fmt::format("{:<20} {:>10} bytes  ~{} MB while running  {}  {}\n", row.id,
                           row.size_bytes, whole_mb(row.min_memory_bytes), row.license,
                           installed ? "installed" : "not installed");
    }
    out += fmt::format("default: {}\n", kDefaultSpeechModel);
    return out;
}

// An unknown id is refused before the folder is looked at, and a model already installed ends the
// command successfully without a transfer.
std::string download(CliContext& context, const std::string& id) {
    const auto row = speech::find_speech_model(id);
    if (!row) throw core::CoreError::not_found(fmt::format("speech model {}", shown(id)));
    const std::filesystem::path& folder = context.layout.speech;
    if (speech::installed_speech_model(folder, id))
        return fmt::format("{} is already installed\n", id);

    std::FILE* err = context.console.err;
    // One line per ten per cent; a download that jumps from below ten to
    // done still shows its 100%.
    std::optional<std::uint64_t> last_tens;
    const auto progress = [&](std::uint64_t received, std::uint64_t total) {
        // An unknown total of 0 counts as 0 per cent instead of dividing by zero, and the cap
        // keeps the figure at 100 when more arrives than was announced: 250 of 200 bytes gives
        // 100.
        const std::uint64_t percent = total == 0 ? 0 : std::min(received, total) * 100 / total;
        // An empty value equals no number, so the first report always prints. After 37% has been
        // printed, 38% and 39% are skipped because they share the tens digit 3, and 40% prints
        // again.
        if (last_tens == percent / 10) return;
        last_tens = percent / 10;
        fmt::print(err, "  {}%\n", percent);
        std::fflush(err);
    };
    speech::FetchOptions options;
    options.agent = *context.download_agent;
    // The callback borrows local variables, which is fine because they live until this call has
    // returned the path.
    const std::filesystem::path path =
        speech::fetch_speech_model(folder, *row, kNeverCancelled, progress, options);
    return fmt::format("\ninstalled {} at {}\nverified against the published SHA-256\n", id,
                       path.string());
}

std::string uninstall(const CliContext& context, const std::string& id) {
    speech::delete_speech_model_file(context.layout.speech, id);
    return fmt::format("{} is no longer installed\n", shown(id));
}

// Takes the file as the second word and an optional language as the third. The backend and the
// model are looked up before the transcription starts, so a missing one is reported first.
std::string transcribe(CliContext& context, std::span<const std::string> words) {
    const std::filesystem::path wav(required_arg(words, 1, "a path to a .wav file"));
    // An unknown code is no reason to refuse a file: the program detects the
    // language instead.
    const voice::VoiceLanguage language =
        words.size() > 2 ? voice::parse_language(words[2]).value_or(voice::VoiceLanguage::Auto)
                         : voice::VoiceLanguage::Auto;
    const voice::binary::SpeechBackend backend = context.find_speech_backend();
    const speech::InstalledSpeechModel model = stored_speech_model(context);
    // Kept in a variable so that the summary prints the same number the transcription was given.
    const std::uint32_t threads = voice::transcribe::transcription_threads();
    const auto text = voice::transcribe::transcribe_clip(backend.path, model.path, wav, language,
                                                         threads, kNeverCancelled, {},
                                                         voice::transcribe::ClipSource::File);
    return fmt::format("{}\n\n{}", visible_controls(text.text),
                       summary_line(text, model.id, threads));
}

std::string devices(const CliContext& context) {
    const capture::InputDeviceReport report = capture::describe_device(*context.capture_host);
    std::string out = fmt::format("host       {}\n", report.host);
    if (report.default_device)
        out += fmt::format("default    {} — {}\n", report.default_device->name,
                           report.default_device->config);
    else
        out += "default    none — no default input device\n";
    for (const std::string& name : report.devices) out += fmt::format("input      {}\n", name);
    if (report.error) out += fmt::format("problem    {}\n", *report.error);
    // Fails only when there is neither a default device nor any other input. If devices exist but
    // none is the default, the report is returned normally.
    if (!report.default_device && report.devices.empty()) {
        // The report stays a report of lines on standard error, above the
        // one error line, instead of being folded into it.
        std::fputs(out.c_str(), context.console.err);
        throw core::CoreError::unsupported("no microphone is available");
    }
    return out;
}

// A level line for each second asked for; then the recording goes
// on until it holds as much audio as was asked for, not as much
// time: a busy machine or a sound server that delivers late would
// otherwise cut it short. A source that delivers far too little is
// given up on after twice the time and a few seconds more, and one
// whose sound server went away ends at once.
std::vector<float> record_samples(CliContext& context, voice::Recorder& recorder,
                                  std::uint64_t seconds) {
    capture::start_recording(recorder);
    using Clock = std::chrono::steady_clock;
    // The clock starts after the recorder does. For 10 seconds the deadline lies 25 seconds ahead,
    // and for the longest recording 125.
    const auto give_up = Clock::now() + std::chrono::seconds(seconds * 2 + kRecordGraceSeconds);
    // A recorder that has no progress to show is treated like one that reports a failure, so both
    // loops end for either reason.
    const auto failed = [&] {
        const auto progress = recorder.progress();
        return !progress || progress->failed;
    };
    // Gives one look per second of wall time. This loop alone does not ensure enough audio; the
    // next one waits for the rest.
    for (std::uint64_t second = 0; second < seconds && !failed(); ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::optional<float> level = voice::current_level_dbfs(recorder);
        // Without a level no line is printed for this second, but the second still counts.
        if (!level) continue;
        if (*level < kSilentBelowDbfs)
            fmt::print(context.console.err, "level silent (below {:.0f} dBFS)\n", kSilentBelowDbfs);
        else
            fmt::print(context.console.err, "level {:.0f} dBFS\n", *level);
        std::fflush(context.console.err);
    }
    // failed() has to be tested first, because it rules out an empty progress before the value is
    // dereferenced.
    while (!failed() && recorder.progress()->seconds < static_cast<double>(seconds) &&
           Clock::now() < give_up)
        std::this_thread::sleep_for(kRecordPoll);
    // Reached however the loops ended, so a recording that broke off still yields the samples it
    // had.
    std::vector<float> samples = voice::stop_recording(recorder);
    // What came in after the last look is more than was asked for.
    const std::uint64_t wanted = seconds * voice::kMonoRate;
    // Only ever shortens: a recording that gave up early keeps its smaller size and is not padded
    // with silence.
    if (samples.size() > wanted) samples.resize(static_cast<std::size_t>(wanted));
    return samples;
}

// Runs from checking the words to the finished text, collecting report lines in `out` on the way
// so that they can also accompany a failed transcription.
std::string record(CliContext& context, std::span<const std::string> words) {
    const auto seconds = parse_seconds(required_arg(words, 1, "a number of seconds"));
    // Covers unreadable words and both ends of the range: "1.5", "0" and "61" are refused, while
    // "+5" is taken as 5. The order matters, since the value may be read only once it is known to
    // exist.
    if (!seconds || *seconds == 0 || *seconds > kMostSeconds)
        throw core::CoreError::invalid_input("record takes 1 to 60 seconds");
    voice::VoiceLanguage language = voice::VoiceLanguage::Auto;
    if (words.size() > 2) {
        const auto parsed = voice::parse_language(words[2]);
        // Stricter than for a file: a recording cannot be repeated unchanged, so a mistyped
        // language is refused before anyone speaks.
        if (!parsed)
            throw core::CoreError::invalid_input(
                fmt::format("unknown language {}: auto, en, de, ru or uk", shown(words[2])));
        language = *parsed;
    }
    // Everything that can be checked is checked before the microphone opens.
    const voice::binary::SpeechBackend backend = context.find_speech_backend();
    const speech::InstalledSpeechModel model = stored_speech_model(context);

    // Read before the recording so the report can name the device; a missing default is only noted
    // as "none" here and does not end the command.
    const capture::InputDeviceReport report = capture::describe_device(*context.capture_host);
    std::string out = fmt::format(
        "device     {}\n",
        report.default_device
            ? fmt::format("{} — {}", report.default_device->name, report.default_device->config)
            : std::string("none"));
    voice::Recorder recorder(context.capture_host);
    const std::vector<float> samples = record_samples(context, recorder, *seconds);
    // The verdict is only reported. Samples judged to be silence are still passed on to the
    // transcription.
    const voice::level::LevelVerdict level = voice::level::analyze_level(samples, voice::kMonoRate);
    // The length is worked out from the number of samples, so it shows the audio received and not
    // the time spent waiting.
    out += fmt::format("recorded   {:.1f} s\nlevel      peak {:.1f} dBFS — {}\n",
                       static_cast<double>(samples.size()) / voice::kMonoRate,
                       static_cast<double>(level.peak_dbfs), verdict_name(level.verdict));

    // Releasing the clip on the way out deletes its file on every outcome.
    const voice::VoiceClip clip = voice::write_clip(context.layout.root, samples);
    const std::uint32_t threads = voice::transcribe::transcription_threads();
    // A failure here is thrown again with the device and level lines in front of the message, so
    // the user can see whether the microphone delivered anything.
    try {
        const auto text = voice::transcribe::transcribe_clip(backend.path, model.path, clip.path(),
                                                             language, threads, kNeverCancelled);
        return fmt::format("{}text       {}\n\n{}", out, visible_controls(text.text),
                           summary_line(text, model.id, threads));
    } catch (const VoiceError& error) {
        throw core::CoreError::runtime(fmt::format("{}{}", out, error.message()));
    }
}

}  // namespace

// Accepts plain decimal digits with one optional plus sign and returns nothing for all else,
// including a minus sign, spaces and fractions. The permitted range is left to the caller.
std::optional<std::uint64_t> parse_seconds(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    // Placed after the sign is removed, so a lone "+" is refused along with an empty word.
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that the next digit still fits. With 1844674407370955161 read
        // so far, a 5 gives exactly the largest 64-bit value and passes, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        // Shifts the earlier digits up one place: "42" becomes 4 and then 4 * 10 + 2.
        value = value * 10 + digit;
    }
    return value;
}

// Expects the subcommand at index 0; the handlers that take arguments read them from index 1. Help
// is returned without touching the context, so it works without a backend or a microphone.
std::string voice_command(CliContext& context, std::span<const std::string> words) {
    if (words.empty() || words[0] == "help") return usage_text();
    const std::string& sub = words[0];
    if (sub == "status") return status(context);
    if (sub == "models") return models(context);
    if (sub == "download") return download(context, required_arg(words, 1, "a speech model id"));
    if (sub == "delete") return uninstall(context, required_arg(words, 1, "a speech model id"));
    if (sub == "transcribe") return transcribe(context, words);
    if (sub == "devices") return devices(context);
    if (sub == "record") return record(context, words);
    // Reached only when no subcommand matched; the message carries the usage text so the valid
    // ones are at hand.
    throw core::CoreError::invalid_input(
        fmt::format("unknown voice command: {}\n\n{}", shown(sub), usage_text()));
}

}  // namespace sorvanel::desktop::cli
