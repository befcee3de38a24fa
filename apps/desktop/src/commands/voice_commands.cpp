/*
 * Serves the voice input commands: recording from the microphone, turning a recording into text,
 * reporting status, and managing the speech models on disk. Each handler takes the shared AppState
 * from the call and answers in JSON, with null where there is nothing to tell. A recording runs
 * from start_voice_recording to either cancel_voice_recording, which gives it up, or
 * stop_voice_recording, which writes the samples to a clip and transcribes it. The recorder, the
 * transcribing flag and the cancel slot live in state.voice, so handlers on different threads see
 * the same recording. Failures leave the handlers as exceptions.
 */
#include "commands/voice_commands.hpp"

#include "app/state.hpp"
#include "services/voice_state.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/voice/clip.hpp"
#include "sorvanel/voice/error.hpp"
#include "sorvanel/voice/transcribe.hpp"

#include <algorithm>
#include <cmath>

namespace sorvanel::desktop::commands {
namespace {

namespace speech = sorvanel::voice::download;
using core::json::Json;
using sorvanel::voice::VoiceError;
using sorvanel::voice::VoiceErrorKind;

// 64 MiB (64 × 1024 × 1024 bytes), added to a model's own minimum when start_voice_recording
// checks for free memory.
constexpr std::uint64_t kHeadroom = 67'108'864;

// The word that voice_status reports for a language. Auto, and a value outside the enumeration,
// leave the switch and become "auto".
std::string_view language_name(sorvanel::voice::VoiceLanguage language) {
    using L = sorvanel::voice::VoiceLanguage;
    switch (language) {
        case L::En:
            return "english";
        case L::De:
            return "german";
        case L::Ru:
            return "russian";
        case L::Uk:
            return "ukrainian";
        case L::Auto:
            break;
    }
    return "auto";
}

// A stored word that parse_language does not accept counts as Auto, so an unknown setting does not
// stop a transcription.
sorvanel::voice::VoiceLanguage language_of(const core::AppSettings& settings) {
    return sorvanel::voice::parse_language(settings.voice_language)
        .value_or(sorvanel::voice::VoiceLanguage::Auto);
}

// The chosen model's row; NoSpeechModel when it is not on disk.
speech::InstalledSpeechModel installed_choice(const state::AppState& state) {
    // The choice comes from the stored settings and may name a model whose file is gone, so the
    // row alone is not enough: the folder is asked as well, on each call.
    const auto row = voice_input::chosen_speech_model(state.layout.speech, *state.storage);
    auto installed = speech::installed_speech_model(state.layout.speech, row.id);
    if (!installed) throw VoiceError(VoiceErrorKind::NoSpeechModel);
    return *installed;
}

// Checks the backend, the model and the memory before it opens the microphone, so that a recording
// which could not be transcribed is refused before the user speaks. stop_voice_recording checks
// the first two again, because either may have changed meanwhile.
Json start_voice_recording(Call& call) {
    auto& state = call.state<state::AppState>();
    if (!voice_input::detect_speech_backend(state.voice))
        throw VoiceError::backend("this build has no speech backend");
    const auto installed = installed_choice(state);
    // For a model that needs 1,000,000,000 bytes this comes to 1,067,108,864.
    const std::uint64_t needed =
        speech::find_speech_model(installed.id)->min_memory_bytes + kHeadroom;
    const auto available = platform::machine_snapshot().available_memory_bytes;
    // Only a known shortage refuses the recording. When the system gives no figure the recording
    // starts, and so it does when the free memory is exactly the amount needed.
    if (available && *available < needed) throw VoiceError::not_enough_memory(needed, *available);
    sorvanel::voice::capture::start_recording(state.voice->recorder);
    return Json(nullptr);
}

// The interface can ask for this at any time. It gets null when there is no level, and also when
// the level is not finite, since JSON has no way to write infinity or NaN and a decibel value for
// pure silence is minus infinity.
Json voice_level(Call& call) {
    auto& state = call.state<state::AppState>();
    const auto level = sorvanel::voice::current_level_dbfs(state.voice->recorder);
    if (!level || !std::isfinite(*level)) return nullptr;
    return *level;
}

Json cancel_voice_recording(Call& call) {
    voice_input::cancel_voice(*call.state<state::AppState>().voice);
    return nullptr;
}

// Ends the capture and answers with the text. What can be checked is checked first; then the
// samples are taken, written to a clip and transcribed under a cancel flag of their own. It runs
// in the background, as the transcription holds its thread until it ends.
Json stop_voice_recording(Call& call) {
    auto& state = call.state<state::AppState>();
    auto& v = *state.voice;
    // Declared outside the try block because the transcription further down still needs both. Past
    // the block each of them holds a value.
    std::optional<sorvanel::voice::binary::SpeechBackend> backend;
    std::optional<speech::InstalledSpeechModel> model;
    try {
        backend = voice_input::detect_speech_backend(state.voice);
        if (!backend) throw VoiceError::backend("no speech backend");
        model = installed_choice(state);
    } catch (...) {
        // The button goes idle on any answer: a capture kept running
        // behind it would hold the microphone with no way to stop it.
        sorvanel::voice::cancel_recording(v.recorder);
        // Passes the first failure on unchanged, so the interface learns the real reason and not
        // merely that the recording was cancelled.
        throw;
    }
    const std::vector<float> samples = sorvanel::voice::stop_recording(v.recorder);
    float peak = 0;
    // The peak is the largest distance from zero in either direction: samples of -0.5 and 0.25
    // give 0.5. NaN samples are passed over, and an empty recording gives 0.
    for (const float s : samples)
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    // The length is worked out from 16,000 samples to the second, so 48,000 samples are logged as
    // 3 seconds. Only the length and the peak are logged, not what was said.
    core::log::info(
        voice_input::kLogTarget, "recording finished",
        {{"seconds", static_cast<double>(static_cast<float>(samples.size()) / 16'000.0F)},
         {"peak", static_cast<double>(peak)}});
    // Kept in a named local so that the clip object outlives the transcription, which reads the
    // file through its path.
    const sorvanel::voice::VoiceClip clip = sorvanel::voice::write_clip(state.layout.root, samples);
    // A fresh flag for each transcription, so a cancel meant for an earlier one cannot stop this
    // one. The local pointer keeps the flag alive until the function returns, which matters
    // because transcribe_clip receives it by reference.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    v.transcription.replace(cancel);
    v.transcribing = true;
    // Its destructor runs on a normal return and on an exception alike. Without it a failed
    // transcription would leave transcribing set, and voice_status would report it as still
    // running.
    struct Done {
        voice_input::VoiceState& v;
        ~Done() {
            v.transcribing = false;
            v.transcription.empty();
        }
    } done{v};
    // Unreadable settings are logged, and the speech program then detects
    // the language itself.
    const auto language =
        language_of(storage::try_load_settings(*state.storage, "the speech language"));
    const auto text = sorvanel::voice::transcribe::transcribe_clip(
        backend->path, model->path, clip.path(), language,
        sorvanel::voice::transcribe::transcription_threads(), *cancel);
    Json out = Json::object();
    out["text"] = text.text;
    out["language"] = text.language;
    out["milliseconds"] = text.milliseconds;
    return out;
}

Json voice_status(Call& call) {
    auto& state = call.state<state::AppState>();
    const auto backend = voice_input::detect_speech_backend(state.voice);
    // Loaded once, so the selected model and the language in the answer come from the same record.
    // A load that throws ends the whole status, whereas stop_voice_recording goes on without
    // readable settings.
    const core::AppSettings settings = storage::load_settings(*state.storage);
    Json installed = Json::array();
    for (const auto& m : speech::installed_speech_models(state.layout.speech)) {
        Json entry = Json::object();
        entry["id"] = m.id;
        entry["path"] = m.path.string();
        entry["bytes"] = m.size_bytes;
        installed.push_back(std::move(entry));
    }
    const auto microphone = sorvanel::voice::capture::list_input_devices(*state.voice->host);
    Json out = Json::object();
    out["backendAvailable"] = backend.has_value();
    out["backendVersion"] = backend ? backend->version : std::string();
    // Null when the device listing gives no value, so the interface can tell a missing answer from
    // a real one.
    out["microphonePresent"] = microphone ? Json(*microphone) : Json(nullptr);
    out["installedModels"] = std::move(installed);
    out["selectedModel"] = voice_input::chosen_speech_model(state.layout.speech, settings).id;
    out["language"] = std::string(language_name(language_of(settings)));
    out["recording"] = state.voice->recorder.is_recording();
    out["transcribing"] = state.voice->transcribing.load();
    return out;
}

// Lists every model on offer, installed or not, while voice_status lists only those found on disk.
Json speech_models(Call& call) {
    auto& state = call.state<state::AppState>();
    Json out = Json::array();
    for (const auto& row : speech::speech_models()) {
        Json entry = Json::object();
        entry["id"] = row.id;
        entry["name"] = row.name;
        // Both sizes come from the same figure: the file is counted as taking the same space on
        // disk as it does in the download.
        entry["downloadBytes"] = row.size_bytes;
        entry["diskBytes"] = row.size_bytes;
        entry["runtimeBytes"] = row.min_memory_bytes;
        entry["sha256"] = row.sha256;
        entry["licence"] = row.license;
        entry["multilingual"] = row.multilingual;
        entry["installed"] =
            speech::installed_speech_model(state.layout.speech, row.id).has_value();
        out.push_back(std::move(entry));
    }
    return out;
}

Json select_speech_model(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("modelId");
    // Tested before anything is stored, so an id without an installed model leaves the earlier
    // choice in place.
    if (!speech::installed_speech_model(state.layout.speech, id))
        throw VoiceError(VoiceErrorKind::NoSpeechModel);
    // Held until the save is done. If another writer saved between the load and the save here, its
    // change would be overwritten by the older record.
    std::lock_guard lock(*state.settings_lock);
    core::AppSettings settings = storage::load_settings(*state.storage);
    settings.speech_model_id = id;
    storage::save_settings(*state.storage, settings);
    return nullptr;
}

Json recommend_speech_model(Call& call) {
    (void)call.state<state::AppState>();
    // Based on the memory free at this moment, so two calls can give different answers.
    return Json(
        voice_input::recommended_speech_model(platform::machine_snapshot().available_memory_bytes));
}

Json download_speech_model(Call& call) {
    const AppHandle& app = call.app();
    auto& state = call.state<state::AppState>();
    // Uses the agent set up in the state when there is one, and otherwise a default one made for
    // this download.
    voice_input::start_speech_download(
        app, state.layout.speech, state.voice,
        state.download_agent ? *state.download_agent : models::download::HttpAgent{},
        call.args().text("modelId"));
    return nullptr;
}

Json cancel_speech_model_download(Call& call) {
    call.state<state::AppState>().voice->speech_download.raise();
    return nullptr;
}

Json delete_speech_model(Call& call) {
    auto& state = call.state<state::AppState>();
    speech::delete_speech_model_file(state.layout.speech, call.args().text("modelId"));
    return nullptr;
}

}  // namespace

// The names must match the rows of the command table exactly, because the table decides how each
// one runs. Stopping, status, recommending and deleting are background there; the other seven are
// immediate.
void register_voice_commands(CommandRegistry& registry) {
    registry.add("start_voice_recording", start_voice_recording);
    registry.add("voice_level", voice_level);
    registry.add("cancel_voice_recording", cancel_voice_recording);
    registry.add("stop_voice_recording", stop_voice_recording);
    registry.add("voice_status", voice_status);
    registry.add("speech_models", speech_models);
    registry.add("select_speech_model", select_speech_model);
    registry.add("recommend_speech_model", recommend_speech_model);
    registry.add("download_speech_model", download_speech_model);
    registry.add("cancel_speech_model_download", cancel_speech_model_download);
    registry.add("delete_speech_model", delete_speech_model);
}

}  // namespace sorvanel::desktop::commands
