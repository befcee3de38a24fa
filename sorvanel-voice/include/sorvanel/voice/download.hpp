#pragma once

// The speech models: the built-in table of the three whisper.cpp models, which
// of them are installed in the speech folder, and their download. A download
// writes <id>.part from its first byte on every attempt (no resume: the files
// are small), checks the SHA-256 and then renames it to <id>.bin. The HTTPS
// transfer is the one model downloads use, with its bounded channel and its
// reader that stops through libcurl's progress callback.

#include "sorvanel/models/download.hpp"
#include "sorvanel/voice/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::voice::download {

inline constexpr std::string_view kLogTarget = "sorvanel_voice::download";
inline constexpr std::chrono::milliseconds kStallTimeout{60'000};

struct SpeechModelInfo {
    std::string id;
    std::string name;
    std::string sha256;
    std::string url;
    std::string license;
    std::uint64_t size_bytes = 0;
    std::uint64_t min_memory_bytes = 0;
    bool multilingual = false;
    bool operator==(const SpeechModelInfo&) const = default;
};

struct InstalledSpeechModel {
    std::string id;
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    bool operator==(const InstalledSpeechModel&) const = default;
};

// The three rows in table order; the addresses start with the hub base of
// the model catalogue.
std::vector<SpeechModelInfo> speech_models();
// The row whose id equals `id` exactly.
std::optional<SpeechModelInfo> find_speech_model(std::string_view id);

// <folder>/<id>.bin and <folder>/<id>.part.
std::filesystem::path model_file(const std::filesystem::path& folder, std::string_view id);
std::filesystem::path part_file(const std::filesystem::path& folder, std::string_view id);

// Installed exactly when the model file exists with the row's size; a file of
// any other size counts as absent. Never throws.
std::optional<InstalledSpeechModel> installed_speech_model(const std::filesystem::path& folder,
                                                           std::string_view id);
std::vector<InstalledSpeechModel> installed_speech_models(const std::filesystem::path& folder);

// Deletes the model file (a missing one counts as deleted), never the part
// file. Throws CoreError: NotFound "no such speech model: <id>", Io "cannot
// remove <path>: <error>".
void delete_speech_model_file(const std::filesystem::path& folder, std::string_view id);

struct FetchOptions {
    models::download::HttpAgent agent;
    // No data for this long fails the download as stalled.
    std::chrono::milliseconds stall_timeout = kStallTimeout;
};

// Called after every piece written with (bytes so far, the row's size).
using FetchProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Downloads, checks and installs the row's file; answers the model file's
// path. Blocks until the end; `cancel` may be set from any thread. Throws
// VoiceError (Cancelled, Backend, Audio).
std::filesystem::path fetch_speech_model(const std::filesystem::path& folder,
                                         const SpeechModelInfo& row,
                                         const std::atomic<bool>& cancel,
                                         const FetchProgress& progress,
                                         const FetchOptions& options);

}  // namespace sorvanel::voice::download
