#pragma once

// The window's side of voice input: the one recorder, the cancel slots of the
// transcription and of the speech-model download, and the speech program
// found on first use. Every voice command reaches it through
// `AppState::voice`.

#include "app/app_handle.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/voice/binary.hpp"
#include "sorvanel/voice/capture.hpp"
#include "sorvanel/voice/download.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorvanel::storage {
class Storage;
}

namespace sorvanel::desktop::voice_input {

inline constexpr const char* kLogTarget = "sorvanel_desktop::voice";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A mutex around the cancel flag of the one running task of its kind.
class CancelSlot {
public:
    // Stores `flag` when the slot is empty; false when a task already runs.
    bool fill(CancelFlag flag);
    // Stores `flag`, dropping a flag found there.
    void replace(CancelFlag flag);
    void empty();
    // Raises the held flag, if any.
    void raise();
    bool holds();

private:
    std::mutex m_mutex;
    CancelFlag m_flag;  // guarded by m_mutex
};

struct VoiceState {
    explicit VoiceState(std::shared_ptr<sorvanel::voice::capture::CaptureHost> host =
                            sorvanel::voice::capture::pulse_capture_host());

    std::shared_ptr<sorvanel::voice::capture::CaptureHost> host;
    sorvanel::voice::Recorder recorder;
    CancelSlot transcription;
    CancelSlot speech_download;
    std::atomic<bool> transcribing{false};
    std::atomic<bool> warned{false};
    // How the speech program is looked for and its version read; tests
    // point them at fakes.
    std::function<std::string()> locate_backend = [] {
        return sorvanel::voice::binary::locate_speech_backend();
    };
    std::function<std::string(const std::string&)> probe_version = [](const std::string& path) {
        return sorvanel::voice::binary::probe_backend_version(path).version;
    };

    std::mutex backend_mutex;
    std::optional<sorvanel::voice::binary::SpeechBackend> backend;  // guarded; set once
};

// The speech program, looked for on first use and then kept; none (logged
// once) when it is missing. Its "--version" runs on a thread of its own, so
// the window's thread never waits for it; the version reads "" until then.
std::optional<sorvanel::voice::binary::SpeechBackend> detect_speech_backend(
    const std::shared_ptr<VoiceState>& voice);

// The setting's model when installed, else the first installed one, else
// whisper-base-q5_1. Throws CoreError when the settings cannot be read.
sorvanel::voice::download::SpeechModelInfo chosen_speech_model(const std::filesystem::path& folder,
                                                               storage::Storage& storage);
sorvanel::voice::download::SpeechModelInfo chosen_speech_model(const std::filesystem::path& folder,
                                                               const core::AppSettings& settings);

// The model for this much available memory (none: unknown). Throws
// VoiceError NotEnoughMemory.
std::string recommended_speech_model(std::optional<std::uint64_t> available_bytes);

// {modelId, receivedBytes, totalBytes, percent, done, error}
core::json::Json speech_download_event(const std::string& model_id, std::uint64_t received,
                                       std::uint64_t total, bool done,
                                       const std::optional<std::string>& error);

// Checks the request, fills `voice`'s download slot and starts the thread
// that downloads the model into `folder` through `agent`.
// Throws CoreError: NotFound "speech model <id>", InvalidInput "<id> is
// already installed" or "a speech model is already downloading", Runtime
// "cannot start the download: …".
void start_speech_download(const commands::AppHandle& app, const std::filesystem::path& folder,
                           const std::shared_ptr<VoiceState>& voice,
                           const models::download::HttpAgent& agent, const std::string& model_id);

// The cancel steps of `cancel_voice_recording` and of the application's exit:
// the capture, the transcription and a running speech-model download stop.
void cancel_voice(VoiceState& voice);

// The application's exit: the same cancel steps.
void cancel_voice_on_exit(VoiceState& voice);

}  // namespace sorvanel::desktop::voice_input
