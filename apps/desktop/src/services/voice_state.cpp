/*
 * Holds the voice input logic that outlives a single command: finding the speech program, choosing
 * a speech model, downloading one and cancelling the work. Background threads keep the VoiceState
 * alive through a shared pointer and report back through it or through application events.
 * Cancelling is cooperative: a slot and its task share one atomic flag, raising it only asks the
 * task to stop, and the download thread empties its own slot when it ends. A new download is
 * refused until then.
 */
#include "services/voice_state.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/voice/error.hpp"

#include <exception>
#include <system_error>
#include <thread>

namespace sorvanel::desktop::voice_input {
namespace {

namespace speech = sorvanel::voice::download;
using core::json::Json;
using sorvanel::voice::VoiceError;

// 64 MiB (64 * 1024 * 1024), added to a model's own minimum before it is recommended.
constexpr std::uint64_t kHeadroom = 67'108'864;
constexpr std::string_view kDefaultModel = "whisper-base-q5_1";

// The result of the look-up is used unchecked, so the id must be one that find_speech_model knows.
std::uint64_t min_memory_of(std::string_view id) {
    return speech::find_speech_model(id)->min_memory_bytes;
}

void emit_download(const commands::AppHandle& app, const Json& payload) {
    app.emit(commands::EventName::SpeechDownload, payload);
}

// Holds everything the detached thread needs by value or shared handle, because
// start_speech_download returns while the thread still runs.
struct DownloadJob {
    commands::AppHandle app;
    std::filesystem::path folder;
    speech::SpeechModelInfo row;
    CancelFlag cancel;
    std::shared_ptr<VoiceState> voice;
    models::download::HttpAgent agent;
};

void speech_download_thread(const DownloadJob& job) noexcept {
    const std::string& id = job.row.id;
    std::optional<std::string> failure;
    try {
        // 255 lies outside 0 to 100, so the first progress report is always sent, even at 0
        // percent.
        unsigned last_percent = 255;
        speech::FetchOptions options;
        options.agent = job.agent;
        speech::fetch_speech_model(
            job.folder, job.row, *job.cancel,
            [&](std::uint64_t received, std::uint64_t total) {
                const Json event = speech_download_event(id, received, total, false, std::nullopt);
                const unsigned percent = event["percent"].get<unsigned>();
                // Chunks arrive far more often than the percentage changes. Of 200,000 bytes,
                // 1,000 and 1,999 both give 0 and send one event between them; 2,000 gives 1 and
                // sends the next.
                if (percent == last_percent) return;
                last_percent = percent;
                emit_download(job.app, event);
            },
            options);
    } catch (const VoiceError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = std::string("the download ended unexpectedly: ") + error.what();
    }
    // The slot is free before the interface hears of the end, so a retry the
    // final event prompts is accepted.
    job.voice->speech_download.empty();
    if (failure) {
        core::log::warn(kLogTarget, "the speech model download failed",
                        {{"error", *failure}, {"model", id}});
        emit_download(job.app, speech_download_event(id, 0, job.row.size_bytes, true, failure));
    } else {
        emit_download(job.app, speech_download_event(id, job.row.size_bytes, job.row.size_bytes,
                                                     true, std::nullopt));
    }
}

}  // namespace

// The test and the store happen under one lock, so of two simultaneous starts only one gets the
// slot. A null flag would leave the slot counting as empty.
bool CancelSlot::fill(CancelFlag flag) {
    std::lock_guard lock(m_mutex);
    if (m_flag) return false;
    m_flag = std::move(flag);
    return true;
}

void CancelSlot::replace(CancelFlag flag) {
    std::lock_guard lock(m_mutex);
    // The flag dropped here is not raised, so a task still holding it is not told to stop.
    m_flag = std::move(flag);
}

void CancelSlot::empty() {
    std::lock_guard lock(m_mutex);
    // Only the slot's share goes away; a task that holds the flag can still read it.
    m_flag.reset();
}

void CancelSlot::raise() {
    std::lock_guard lock(m_mutex);
    // The slot stays filled after this, since the task is still running until it notices the flag.
    if (m_flag) *m_flag = true;
}

bool CancelSlot::holds() {
    std::lock_guard lock(m_mutex);
    return m_flag != nullptr;
}

VoiceState::VoiceState(std::shared_ptr<sorvanel::voice::capture::CaptureHost> capture_host)
    : host(capture_host), recorder(std::move(capture_host)) {}

// Looks for the program without holding backend_mutex, so a slow search does not block other
// callers. Several callers may therefore search at once, and the second check under the lock lets
// only the first store its result and start the version probe.
std::optional<sorvanel::voice::binary::SpeechBackend> detect_speech_backend(
    const std::shared_ptr<VoiceState>& shared) {
    VoiceState& voice = *shared;
    {
        std::lock_guard lock(voice.backend_mutex);
        if (voice.backend) return voice.backend;
    }
    std::string path;
    try {
        path = voice.locate_backend();
    } catch (const core::CoreError& error) {
        // exchange returns the old value, so just one caller logs the warning. The failure itself
        // is not stored, and the next call searches again.
        if (!voice.warned.exchange(true))
            core::log::warn(kLogTarget, "no speech backend found; voice input is off",
                            {{"error", error.display()}});
        return std::nullopt;
    }
    {
        std::lock_guard lock(voice.backend_mutex);
        if (voice.backend) return voice.backend;  // another caller was first
        voice.backend = sorvanel::voice::binary::SpeechBackend{path, ""};
    }
    // Capturing the shared pointer keeps the state alive for the detached thread. The version
    // program runs before the lock is taken, and the write relies on backend never being reset
    // once set.
    auto probe = [shared, path] {
        VoiceState& voice = *shared;
        const std::string version = voice.probe_version(path);
        core::log::info(kLogTarget, "speech backend found", {{"path", path}, {"version", version}});
        std::lock_guard lock(voice.backend_mutex);
        voice.backend->version = version;
    };
    try {
        platform::start_detached("sorvanel-speech-version", probe);
    } catch (const std::system_error&) {
        // With no thread to be had, the probe runs on the caller's thread, which then waits for
        // it. The mutex must not be held here, because the probe locks it itself.
        probe();
    }
    std::lock_guard lock(voice.backend_mutex);
    return voice.backend;
}

speech::SpeechModelInfo chosen_speech_model(const std::filesystem::path& folder,
                                            const core::AppSettings& settings) {
    const std::string wanted = settings.speech_model_id.value_or(std::string(kDefaultModel));
    if (speech::installed_speech_model(folder, wanted)) return *speech::find_speech_model(wanted);
    const auto installed = speech::installed_speech_models(folder);
    if (!installed.empty()) return *speech::find_speech_model(installed.front().id);
    // The default is returned even though it is not installed, so callers must not take the result
    // as proof that a model is present.
    return *speech::find_speech_model(kDefaultModel);
}

speech::SpeechModelInfo chosen_speech_model(const std::filesystem::path& folder,
                                            storage::Storage& storage) {
    return chosen_speech_model(folder, storage::load_settings(storage));
}

std::string recommended_speech_model(std::optional<std::uint64_t> available_bytes) {
    const std::uint64_t base = min_memory_of("whisper-base-q5_1") + kHeadroom;
    const std::uint64_t tiny = min_memory_of("whisper-tiny-q5_1") + kHeadroom;
    // Unknown memory counts as enough. If the base model needed 300 MiB, 364 MiB or more would
    // select it, and anything less would fall through to the tiny model's limit.
    if (!available_bytes || *available_bytes >= base) return "whisper-base-q5_1";
    if (*available_bytes >= tiny) return "whisper-tiny-q5_1";
    // The amount reported as needed includes the headroom, so it matches the limit that was
    // tested.
    throw VoiceError::not_enough_memory(tiny, *available_bytes);
}

Json speech_download_event(const std::string& model_id, std::uint64_t received, std::uint64_t total,
                           bool done, const std::optional<std::string>& error) {
    // Capping keeps the percentage at 100 or below when more arrives than announced: 150 of 100
    // bytes gives 100 percent, while receivedBytes still says 150. A total of zero gives 0 instead
    // of a division by zero.
    const std::uint64_t capped = std::min(received, total);
    const std::uint64_t percent = total == 0 ? 0 : capped * 100 / total;
    Json out = Json::object();
    out["modelId"] = model_id;
    out["receivedBytes"] = received;
    out["totalBytes"] = total;
    out["percent"] = percent;
    out["done"] = done;
    out["error"] = error ? Json(*error) : Json(nullptr);
    return out;
}

void start_speech_download(const commands::AppHandle& app, const std::filesystem::path& folder,
                           const std::shared_ptr<VoiceState>& voice,
                           const models::download::HttpAgent& agent, const std::string& model_id) {
    auto row = speech::find_speech_model(model_id);
    if (!row) throw core::CoreError::not_found("speech model " + model_id);
    if (speech::installed_speech_model(folder, model_id))
        throw core::CoreError::invalid_input(model_id + " is already installed");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Filling the slot comes after the other checks, so their errors leave nothing to release.
    if (!voice->speech_download.fill(flag))
        throw core::CoreError::invalid_input("a speech model is already downloading");
    DownloadJob job{app, folder, std::move(*row), flag, voice, agent};
    try {
        platform::start_detached("sorvanel-speech-download",
                                 [job = std::move(job)] { speech_download_thread(job); });
    } catch (const std::system_error& error) {
        // The thread that would have emptied the slot never started, so it is emptied here;
        // otherwise every later download would be refused.
        voice->speech_download.empty();
        throw core::CoreError::runtime(std::string("cannot start the download: ") + error.what());
    }
}

void cancel_voice(VoiceState& voice) {
    sorvanel::voice::cancel_recording(voice.recorder);
    voice.transcription.raise();
    // One cancel stops all voice work, a speech-model download included.
    voice.speech_download.raise();
}

void cancel_voice_on_exit(VoiceState& voice) { cancel_voice(voice); }

}  // namespace sorvanel::desktop::voice_input
