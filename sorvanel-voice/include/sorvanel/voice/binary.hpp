#pragma once

// Finding the speech program (whisper-cli): an absolute path in
// SORVANEL_WHISPER_CLI, else the places beside our own executable. Its
// version line is read with a deadline, so a program that hangs on
// "--version" cannot hold up the caller.

#include "sorvanel/core/companion.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::voice::binary {

inline constexpr std::string_view kLogTarget = "sorvanel_voice::binary";
inline constexpr std::chrono::seconds kVersionTimeLimit{10};

struct SpeechBackend {
    std::string path;
    std::string version;  // empty when none could be read
    bool operator==(const SpeechBackend&) const = default;
};

// Throws CoreError Unsupported "no speech backend found. Looked in: ...".
SpeechBackend find_speech_backend();
SpeechBackend find_speech_backend(const core::EnvOverride& override_value,
                                  const std::optional<std::string>& executable_path);

// The same lookup without running the program: its path only, for callers
// that must not wait for "--version". Throws what find_speech_backend throws.
std::string locate_speech_backend();
std::string locate_speech_backend(const core::EnvOverride& override_value,
                                  const std::optional<std::string>& executable_path);

// Runs `path --version`; never fails (the version is then empty).
SpeechBackend probe_backend_version(const std::string& path,
                                    std::chrono::milliseconds time_limit = kVersionTimeLimit);

// The first line mentioning whisper (any letter case), trimmed; empty when none.
std::string parse_backend_version(std::string_view output);

}  // namespace sorvanel::voice::binary
