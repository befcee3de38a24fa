/*
 * Finds the speech program on disk and asks it for its version line. Locating and probing are
 * separate steps: a search that finds nothing throws, while a probe that fails with a CoreError
 * still yields the path with an empty version. The overloads without arguments read the
 * environment override and the path of the running executable, then hand both to the overloads
 * that do the search.
 */
#include "sorvanel/voice/binary.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/process.hpp"

#include <fmt/format.h>

#include <vector>

namespace sorvanel::voice::binary {

namespace log = core::log;

namespace {

constexpr core::CompanionProgram kProgram = core::kWhisperCli;
constexpr std::size_t kVersionOutputLimit = std::size_t{64} * 1024;

std::string shown(std::string_view path) { return core::text::from_utf8_lossy(path); }

}  // namespace

SpeechBackend find_speech_backend() { return probe_backend_version(locate_speech_backend()); }

SpeechBackend find_speech_backend(const core::EnvOverride& override_value,
                                  const std::optional<std::string>& executable_path) {
    return probe_backend_version(locate_speech_backend(override_value, executable_path));
}

std::string locate_speech_backend() {
    return locate_speech_backend(core::env_path_override(kProgram.env_var),
                                 platform::own_executable_path());
}

std::string locate_speech_backend(const core::EnvOverride& override_value,
                                  const std::optional<std::string>& executable_path) {
    if (override_value.state == core::EnvOverride::State::Refused)
        log::warn(kLogTarget,
                  "ignoring SORVANEL_WHISPER_CLI: a release build only accepts an absolute path",
                  {{"path", shown(override_value.path)}});
    const core::CompanionSearch search =
        core::find_companion(kProgram, override_value, executable_path);
    // `named` must imply a found path, because the warning dereferences search.path before the
    // check below.
    if (search.named)
        log::warn(kLogTarget, "using a backend named by SORVANEL_WHISPER_CLI",
                  {{"path", shown(*search.path)}});
    if (search.path) return *search.path;
    std::string list;
    for (const auto& place : search.looked_in) list += (list.empty() ? "" : ", ") + place;
    throw core::CoreError::unsupported("no speech backend found. Looked in: " + list);
}

SpeechBackend probe_backend_version(const std::string& path, std::chrono::milliseconds time_limit) {
    platform::SpawnOptions options;
    options.program = path;
    options.args = {"--version"};
    // The path may come from the environment, so the run is bounded in time and in the output
    // kept, here 64 KiB.
    platform::CaptureLimits limits;
    limits.time_limit = time_limit;
    limits.keep_bytes = kVersionOutputLimit;
    try {
        const auto run = platform::run_captured(options, limits);
        return {path, parse_backend_version(core::text::from_utf8_lossy(run.out) +
                                            core::text::from_utf8_lossy(run.err))};
    } catch (const core::CoreError& e) {
        log::debug(kLogTarget, "could not read the speech backend's version",
                   {{"path", shown(path)}, {"error", e.display()}});
        return {path, {}};
    }
}

// Returns the first line holding "whisper" in any letter case, trimmed: "ready\n  Whisper 1.2 \n"
// gives "Whisper 1.2". A last line without a newline is still examined, because substr with npos
// takes the rest. Without a match the result is empty.
std::string parse_backend_version(std::string_view output) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (core::text::to_lower(line).find("whisper") != std::string::npos)
            return std::string(core::text::trim(line));
    }
    return {};
}

}  // namespace sorvanel::voice::binary
