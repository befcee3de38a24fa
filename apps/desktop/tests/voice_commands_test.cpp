/*
 * Drives the voice commands through a command harness, with a fake model hub, a fake microphone
 * host and a fake speech program in place of the real ones. Commands answer with a value or an
 * error, while a download reports its course later through "speech-download" events, so the tests
 * start it with a command and then wait for the final event. Fixtures and commands share the
 * VoiceState held in the app state, whose slots show whether a download or a transcription is
 * running. A test that needs its own VoiceState puts it there before it sends its first command.
 */
#include "commands/voice_commands.hpp"

#include "app/setup.hpp"
#include "command_harness.hpp"
#include "fake_capture_host.hpp"
#include "fake_hub.hpp"
#include "services/voice_state.hpp"

#include "sorvanel/models/catalog.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/test_support/fake_whisper_cli.hpp"
#include "sorvanel/voice/clip.hpp"
#include "sorvanel/voice/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using test_support::FakeHub;
using test_support::HubFault;
using testing::CommandHarness;

// The path a download of whisper-tiny-q5_1 asks for below the hub's base address. The fake hub
// answers by path, so this has to match the model table's address, revision included.
constexpr const char* kTinyPath =
    "/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-tiny-q5_1.bin";

class VoiceCommands : public ::testing::Test {
protected:
    // The hub has to run first, because both the base address and the certificate file the
    // download agent must accept come from it. The agent is finished as a local value and then
    // shared as const.
    void SetUp() override {
        m_hub = std::make_unique<FakeHub>(m_certs.path());
        models::catalog::set_hub_base_for_testing(m_hub->url(""));
        auto agent = models::download::http_agent("Sorvanel", "test");
        agent.ca_file = m_hub->ca_file().string();
        m_harness.app_state().download_agent =
            std::make_shared<const models::download::HttpAgent>(agent);
    }
    void TearDown() override {
        // The hub lets go of held answers first, so that a stalled download can end. The loop then
        // gives it up to 10 seconds (400 times 25 ms) to leave its slot, since it still uses the
        // hub and the app state that are destroyed after this.
        m_hub->release();
        for (int i = 0; i < 400 && m_harness.app_state().voice->speech_download.holds(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // The base is set through a free function and not through the harness, so it would outlive
        // the fixture and still point at this test's hub.
        models::catalog::set_hub_base_for_testing("");
    }

    fs::path speech() { return m_harness.app_state().layout.speech; }

    // The speech-download events once one with done true arrived.
    std::vector<Json> until_done() {
        // Waits on the harness's whole event list, then keeps the payloads of the download events
        // in order of arrival. Other events may be mixed in, so the name is compared before the
        // payload's "done" is read. Callers take back() of the result, which needs at least one
        // event.
        std::vector<Json> out;
        for (const auto& e : m_harness.wait_events([](const auto& events) {
                 for (const auto& e : events)
                     if (e.name == "speech-download" && e.payload["done"] == true) return true;
                 return false;
             }))
            if (e.name == "speech-download") out.push_back(e.payload);
        return out;
    }

    // Starts a download of the tiny model that stalls after a few bytes.
    void start_stalled_download() {
        // The body of 2,000,000 bytes stalls at 400,000, so the download cannot finish by itself
        // and keeps the slot until something cancels it. The command answers while the transfer is
        // still open, which lets a test send the next command during it.
        m_hub->serve(kTinyPath, std::string(2'000'000, 'a'));
        HubFault stall;
        stall.kind = HubFault::Kind::StallAt;
        stall.at = 400'000;
        m_hub->fault(kTinyPath, stall);
        m_harness.ok("download_speech_model", {{"modelId", "whisper-tiny-q5_1"}});
    }

    // Places a file of the table's exact size, so the model counts as installed.
    void install(const std::string& id) {
        // The id must be in the model table, as the lookup's result is dereferenced unchecked. The
        // inner braces close the stream before the resize, so its one byte is on disk and a later
        // flush cannot interfere; the rest of the file is filled with zeros.
        fs::create_directories(speech());
        const fs::path path = speech() / (id + ".bin");
        { std::ofstream(path) << "x"; }
        fs::resize_file(path, voice::download::find_speech_model(id)->size_bytes);
    }

    // The declaration order matters: the hub takes the certificate folder's path, and destruction
    // runs backwards, so the harness goes first, then the hub, then the folder.
    test_support::ScratchFolder m_certs{"hub"};
    std::unique_ptr<FakeHub> m_hub;
    CommandHarness m_harness{register_voice_commands};
};

TEST_F(VoiceCommands, AShortDownloadEndsWithOneFinalEventAndFreesTheSlot) {
    m_hub->serve(kTinyPath, std::string(600'000, 'a'));
    EXPECT_EQ(m_harness.ok("download_speech_model", {{"modelId", "whisper-tiny-q5_1"}}), nullptr);
    const auto events = until_done();
    // One percent of 32,152,673 is about 321,527 bytes, so 600,000 bytes lie between one and two
    // percent. That leaves few progress events, but at least the one at 0 and the final one.
    ASSERT_GE(events.size(), 2u);
    // Progress is by whole percent of the table's size, and only on change.
    EXPECT_EQ(events.front()["done"], false);
    EXPECT_EQ(events.front()["percent"], 0);
    const Json& last = events.back();
    EXPECT_EQ(last["modelId"], "whisper-tiny-q5_1");
    // The final event of a failed download starts again from zero; the 600,000 bytes that did
    // arrive are named in the error text alone. The total is the table's size, not the length of
    // the body the hub sent.
    EXPECT_EQ(last["receivedBytes"], 0);
    EXPECT_EQ(last["totalBytes"], 32'152'673);
    EXPECT_EQ(last["percent"], 0);
    EXPECT_EQ(last["error"],
              "the download of whisper-tiny-q5_1 is incomplete (600000 of 32152673 bytes "
              "received) and was deleted");
    EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));
    // There is no wait here, so this holds only when the slot is given up before the final event
    // goes out. A listener may therefore start the next download as soon as it sees "done".
    EXPECT_FALSE(m_harness.app_state().voice->speech_download.holds());
}

TEST_F(VoiceCommands, ACancelledDownloadSaysSoAndASecondOneWaitsForIt) {
    start_stalled_download();
    // The second request names another model and is refused all the same: there is one slot for
    // all speech models, not one for each.
    const Json refused =
        m_harness.error("download_speech_model", {{"modelId", "whisper-base-q5_1"}});
    EXPECT_EQ(refused["code"], "invalid_input");
    EXPECT_EQ(refused["message"], "invalid input: a speech model is already downloading");

    EXPECT_EQ(m_harness.ok("cancel_speech_model_download"), nullptr);
    const Json last = until_done().back();
    EXPECT_EQ(last["error"], "cancelled");
    EXPECT_EQ(last["receivedBytes"], 0);
    EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));
    // With no download left to stop, a cancel is still a success, so a caller need not know
    // whether the download ended just before.
    EXPECT_EQ(m_harness.ok("cancel_speech_model_download"), nullptr);
}

TEST_F(VoiceCommands, CancellingTheRecordingStopsASpeechModelDownloadToo) {
    start_stalled_download();
    // No recording was started, and the command succeeds nonetheless and reaches the download.
    EXPECT_EQ(m_harness.ok("cancel_voice_recording"), nullptr);
    const Json last = until_done().back();
    EXPECT_EQ(last["error"], "cancelled");
    EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));
    EXPECT_FALSE(m_harness.app_state().voice->speech_download.holds());
}

TEST_F(VoiceCommands, DownloadRequestsAreCheckedBeforeAnythingStarts) {
    install("whisper-base-q5_1");
    const Json unknown = m_harness.error("download_speech_model", {{"modelId", "whisper-large"}});
    EXPECT_EQ(unknown["message"], "not found: speech model whisper-large");
    const Json installed =
        m_harness.error("download_speech_model", {{"modelId", "whisper-base-q5_1"}});
    EXPECT_EQ(installed["message"], "invalid input: whisper-base-q5_1 is already installed");
    // An empty journal shows that neither refusal sent a request to the hub, and the free slot
    // below that a refused request does not block the next one.
    EXPECT_TRUE(m_hub->journal().empty());
    EXPECT_FALSE(m_harness.app_state().voice->speech_download.holds());
}

TEST_F(VoiceCommands, ModelsListSelectAndDelete) {
    install("whisper-small-q5_1");
    const Json models = m_harness.ok("speech_models");
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[2]["id"], "whisper-small-q5_1");
    EXPECT_EQ(models[2]["installed"], true);
    EXPECT_EQ(models[0]["installed"], false);
    EXPECT_EQ(models[1]["runtimeBytes"], 314'572'800);

    // The setting's default is not installed: the installed one is chosen.
    EXPECT_EQ(voice_input::chosen_speech_model(m_harness.app_state().layout.speech,
                                               *m_harness.app_state().storage)
                  .id,
              "whisper-small-q5_1");
    // The model is in the table but not on disk, which gives a different error from an unknown id.
    // The setting is written only for an installed model.
    const Json missing = m_harness.error("select_speech_model", {{"modelId", "whisper-tiny-q5_1"}});
    EXPECT_EQ(missing["code"], "voice.model_missing");
    m_harness.ok("select_speech_model", {{"modelId", "whisper-small-q5_1"}});
    EXPECT_EQ(storage::load_settings(m_harness.store()).speech_model_id, "whisper-small-q5_1");

    m_harness.ok("delete_speech_model", {{"modelId", "whisper-small-q5_1"}});
    EXPECT_FALSE(fs::exists(speech() / "whisper-small-q5_1.bin"));
    // Deleting a known model twice succeeds, since its file is gone either way; an id outside the
    // table is an error.
    m_harness.ok("delete_speech_model", {{"modelId", "whisper-small-q5_1"}});
    EXPECT_EQ(m_harness.error("delete_speech_model", {{"modelId", "whisper-large"}})["message"],
              "not found: no such speech model: whisper-large");
    // Nothing is installed any more, and the choice falls back to the base model rather than to
    // the one selected last. The answer is therefore no proof that the model's file exists.
    EXPECT_EQ(voice_input::chosen_speech_model(m_harness.app_state().layout.speech,
                                               *m_harness.app_state().storage)
                  .id,
              "whisper-base-q5_1");
}

TEST_F(VoiceCommands, AStopThatCannotTranscribeStillReleasesTheMicrophone) {
    auto host = std::make_shared<voice::test::FakeCaptureHost>();
    auto v = std::make_shared<voice_input::VoiceState>(host);
    // Both hooks are replaced before the state is used, so the test does not depend on a speech
    // program being installed on the machine.
    v->locate_backend = [] { return std::string("/opt/whisper-cli"); };
    v->probe_version = [](const std::string&) { return std::string("whisper.cpp 1.7"); };
    m_harness.app_state().voice = v;

    // The model is checked before the microphone is opened, so a refused start leaves the recorder
    // idle.
    const Json none = m_harness.error("start_voice_recording", Json::object());
    EXPECT_EQ(none["code"], "voice.model_missing");
    EXPECT_FALSE(v->recorder.is_recording());

    install("whisper-base-q5_1");
    m_harness.ok("start_voice_recording");
    EXPECT_TRUE(v->recorder.is_recording());
    EXPECT_EQ(m_harness.ok("voice_status")["recording"], true);
    // The model goes away while recording: the stop fails before the capture
    // is taken, and the capture is discarded all the same.
    fs::remove(speech() / "whisper-base-q5_1.bin");
    const Json failed = m_harness.error("stop_voice_recording", Json::object());
    EXPECT_EQ(failed["code"], "voice.model_missing");
    EXPECT_FALSE(v->recorder.is_recording());
    const Json status = m_harness.ok("voice_status");
    EXPECT_EQ(status["recording"], false);
    EXPECT_EQ(status["backendAvailable"], true);
    // The base model is still named although its file was just removed: the status reports the
    // choice, not what is installed.
    EXPECT_EQ(status["selectedModel"], "whisper-base-q5_1");
}

// The recorder on a fake microphone and the fake speech program, with the
// base model installed.
class VoiceRecording : public VoiceCommands {
protected:
    // The base class comes first because it sets up the hub and the agent. The prepared VoiceState
    // then replaces the harness's own before a test sends a command, so commands and tests look at
    // the same recorder and slots.
    void SetUp() override {
        VoiceCommands::SetUp();
        m_whisper = test_support::place_fake_whisper_cli(m_harness.scratch() / "whisper");
        m_voice->locate_backend = [path = m_whisper.string()] { return path; };
        m_voice->probe_version = [](const std::string&) {
            return std::string("whisper.cpp 1.9.3");
        };
        m_harness.app_state().voice = m_voice;
        test_support::write_fake_speech_model(
            speech() / "whisper-base-q5_1.bin",
            voice::download::find_speech_model("whisper-base-q5_1")->size_bytes);
    }

    // A second of tone by turns with near-silence, which the level check
    // takes for sound.
    void speak() {
        // Ten deliveries of a tenth of a second each, loud on even turns and quiet on odd ones, so
        // the last is quiet. A failed assertion leaves this helper only; the calling test goes on.
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(m_host->deliver(voice::test::tone(i % 2 == 0 ? 0.5F : 0.0005F)));
    }

    // Must stay declared before the voice state, whose initializer takes this host.
    std::shared_ptr<voice::test::FakeCaptureHost> m_host =
        std::make_shared<voice::test::FakeCaptureHost>();
    std::shared_ptr<voice_input::VoiceState> m_voice =
        std::make_shared<voice_input::VoiceState>(m_host);
    fs::path m_whisper;
};

TEST_F(VoiceRecording, AStopTranscribesThroughTheSpeechProgramAndTheLevelFollowsTheAudio) {
    EXPECT_EQ(m_harness.ok("voice_level"), nullptr);
    m_harness.ok("start_voice_recording");
    // Open, but nothing heard yet.
    EXPECT_EQ(m_harness.ok("voice_level"), -120.0);
    speak();
    // 20 times log10(0.5) is -6.02, the level of the loud tone. The quiet tone came last and would
    // give about -66, so the level reaches back beyond the latest delivery.
    EXPECT_NEAR(m_harness.ok("voice_level").get<double>(), -6.02, 0.1);

    const Json text = m_harness.ok("stop_voice_recording");
    std::vector<std::string> keys;
    for (const auto& item : text.items()) keys.push_back(item.key());
    // The order is compared as well as the names, and it is not alphabetical, so it relies on Json
    // keeping keys as they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "language", "milliseconds"}));
    EXPECT_EQ(text["text"], "hello world");
    EXPECT_EQ(text["language"], "auto");
    EXPECT_EQ(m_harness.ok("voice_level"), nullptr);
    const auto runs = test_support::fake_whisper_runs(m_whisper);
    // Stops the test here when there was no run, as the first entry is read next. The expected
    // 32,044 bytes are the second of sound as 16,000 samples of two bytes, plus 44 bytes, the
    // length of a plain WAV header.
    ASSERT_EQ(runs.size(), 1u);
    // The clip went to the program and is gone again.
    EXPECT_EQ(runs[0]["stdin_bytes"], 44 + 2 * 16'000);
    EXPECT_FALSE(fs::exists(voice::clip_path(m_harness.app_state().layout.root)));
    const Json status = m_harness.ok("voice_status");
    EXPECT_EQ(status["recording"], false);
    EXPECT_EQ(status["transcribing"], false);
    EXPECT_EQ(status["backendVersion"], "whisper.cpp 1.9.3");
}

TEST_F(VoiceRecording, ACancelDuringTheTranscriptionEndsItAsCancelled) {
    // Written to the same folder, so the path the backend hook hands out still fits. The sleep of
    // 20 seconds keeps the program busy long enough for the cancel to arrive during its run.
    test_support::place_fake_whisper_cli(m_whisper.parent_path(), {{"sleep_ms", 20'000}});
    m_harness.ok("start_voice_recording");
    speak();
    // The stop answers once the transcription has ended, so it needs a thread of its own while
    // this one sends the cancel.
    auto stop =
        std::async(std::launch::async, [&] { return m_harness.call("stop_voice_recording"); });
    // A cancel sent too early would meet the recording instead of the transcription, so this waits
    // up to 4 seconds for the slot to be taken.
    for (int i = 0; i < 400 && !m_voice->transcription.holds(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(m_voice->transcription.holds());
    EXPECT_EQ(m_harness.ok("voice_status")["transcribing"], true);
    m_harness.ok("cancel_voice_recording");
    const auto answer = stop.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "voice.cancelled") << answer.value.dump();
    EXPECT_FALSE(m_voice->transcribing);
    EXPECT_FALSE(fs::exists(voice::clip_path(m_harness.app_state().layout.root)));
}

TEST_F(VoiceRecording, StatusAsksForTheMicrophoneOffTheCallingThread) {
    // The bridge's caller stands for the window's thread here.
    class WatchedHost : public voice::test::FakeCaptureHost {
    public:
        std::optional<voice::capture::Device> default_input_device() override {
            asked_on = std::this_thread::get_id();
            return FakeCaptureHost::default_input_device();
        }
        std::thread::id asked_on;
    };
    auto host = std::make_shared<WatchedHost>();
    m_harness.app_state().voice = std::make_shared<voice_input::VoiceState>(host);
    EXPECT_EQ(m_harness.ok("voice_status")["microphonePresent"], true);
    // A default id belongs to no thread. Without this check the next one would also pass if the
    // host had never been asked.
    EXPECT_NE(host->asked_on, std::thread::id());
    EXPECT_NE(host->asked_on, std::this_thread::get_id());
}

TEST_F(VoiceRecording, TheExitStopsTheMicrophoneTheTranscriptionAndASpeechDownload) {
    start_stalled_download();
    m_harness.ok("start_voice_recording");
    // A bare flag in the transcription slot stands for a running transcription; the exit has to
    // set it to true, the sign to cancel.
    auto transcription = std::make_shared<std::atomic<bool>>(false);
    m_voice->transcription.replace(transcription);

    lib::on_exit(m_harness.app());
    EXPECT_FALSE(m_voice->recorder.is_recording());
    EXPECT_TRUE(*transcription);
    EXPECT_EQ(until_done().back()["error"], "cancelled");
}

TEST(SpeechBackendDetection, AnswersBeforeTheVersionProbeEndsAndWarnsOnce) {
    auto voice = std::make_shared<voice_input::VoiceState>();
    int lookups = 0;
    voice->locate_backend = [&]() -> std::string {
        if (++lookups == 1) throw core::CoreError::unsupported("no speech backend found");
        return "/opt/whisper-cli";
    };
    // Holds the version probe back until the test lets it go. The future is shared because
    // std::function needs a callable that can be copied, which a plain future would prevent.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    voice->probe_version = [released](const std::string&) {
        released.wait();
        return std::string("whisper.cpp 1.7");
    };
    EXPECT_FALSE(voice_input::detect_speech_backend(voice));
    // A missing program is looked for again on the next use.
    const auto found = voice_input::detect_speech_backend(voice);
    // The probe is still blocked at this point, so the path is answered with an empty version.
    // Callers have to accept a backend whose version is not known yet.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, "/opt/whisper-cli");
    EXPECT_EQ(found->version, "");
    release.set_value();
    for (int i = 0; i < 400 && voice_input::detect_speech_backend(voice)->version.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(voice_input::detect_speech_backend(voice)->version, "whisper.cpp 1.7");
    // One failed lookup and one that succeeded: a found path is kept, so the repeated calls of the
    // polling loop did not search again.
    EXPECT_EQ(lookups, 2);
}

TEST(SpeechRecommendation, FollowsTheAvailableMemory) {
    EXPECT_EQ(voice_input::recommended_speech_model(std::nullopt), "whisper-base-q5_1");
    EXPECT_EQ(voice_input::recommended_speech_model(400'000'000), "whisper-base-q5_1");
    EXPECT_EQ(voice_input::recommended_speech_model(350'000'000), "whisper-tiny-q5_1");
    // Exactly 314 times 1,048,576 bytes, the smallest amount that suffices for the tiny model, so
    // the limit itself still counts as enough. Unknown memory, in the first case, gives the base
    // model and not the smaller one.
    EXPECT_EQ(voice_input::recommended_speech_model(329'252'864), "whisper-tiny-q5_1");
    try {
        voice_input::recommended_speech_model(300'000'000);
        ADD_FAILURE() << "300 MB was enough";
    } catch (const voice::VoiceError& error) {
        // The exception carries the bare code; the errors that commands answer with have "voice."
        // in front of it. The message counts in units of 1,048,576 bytes, rounded down:
        // 300,000,000 gives 286.
        EXPECT_EQ(error.code(), "not_enough_memory");
        EXPECT_EQ(error.message(), "the speech model needs 314 MB and 286 MB is free");
    }
}

}  // namespace
}  // namespace sorvanel::desktop::commands
