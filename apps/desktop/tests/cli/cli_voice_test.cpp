// The voice verb, run in the test process against a scratch data folder, the
// fake speech program, the fake hub and a capture host of the test's own; a
// test recording also runs against a private PulseAudio server. Each run's
// output is compared with its golden transcript, with timings, the thread
// count and the recorded length masked.

#include "cli/usage.hpp"
#include "cli/voice_verbs.hpp"
#include "cli_harness.hpp"
#include "fake_capture_host.hpp"
#include "fake_hub.hpp"

#include "sorvanel/models/catalog.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/test_support/fake_whisper_cli.hpp"
#include "sorvanel/test_support/private_sound_server.hpp"
#include "sorvanel/voice/clip.hpp"
#include "sorvanel/voice/download.hpp"

#include <atomic>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace sorvanel;
using namespace sorvanel::desktop;
using cli_test::CliHarness;
using voice::test::tone;

namespace {

// The request path under which the download test has the fake hub serve a body. SetUp points the
// catalog's hub base at that same server, so the text has to agree with the path a download of
// whisper-tiny-q5_1 asks for.
constexpr const char* kTinyPath =
    "/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-tiny-q5_1.bin";

// Replaces the parts that differ between runs with #: "812 ms · 8 threads" becomes "# ms · #
// threads", and "recorded   1.9 s" becomes "recorded   # s". The patterns follow the printed form
// closely, so a changed unit, spacing or number of decimals is left unmasked and shows up against
// the golden text.
std::string mask_varying(const std::string& text) {
    static const std::regex timing("[0-9]+ ms · [0-9]+ threads");
    static const std::regex recorded("recorded   [0-9]+\\.[0-9] s");
    std::string masked = std::regex_replace(text, timing, "# ms · # threads");
    return std::regex_replace(masked, recorded, "recorded   # s");
}

// Feeds the fake microphone in real time while a recording runs: tone and
// near-silence by turns, which the level check takes for sound, or silence
// only.
class Feeder {
public:
    // The thread starts inside the initializer list and keeps a reference to the host, so the host
    // has to outlive the feeder.
    Feeder(voice::test::FakeCaptureHost& host, float amplitude)
        : m_thread([&host, amplitude, this] {
              // Even ticks deliver the full amplitude and odd ticks a thousandth of it: 0.5
              // alternates with 0.0005, a drop of 60 dB. An amplitude of 0 gives silence on both.
              for (int tick = 0; !m_stop; ++tick) {
                  host.deliver(tone(tick % 2 == 0 ? amplitude : amplitude / 1000.0F));
                  // One part is delivered per 100 ms. That is also the length of a part, as twenty
                  // of them make the two seconds of spoken_wav().
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    // The flag has to be set before the join, or the loop would not end. The wait lasts about one
    // tick at most, and without the join the destruction of a running std::thread would end the
    // process.
    ~Feeder() {
        m_stop = true;
        m_thread.join();
    }
    // The thread's lambda holds `this`, so a copied or moved feeder would leave it reading the
    // flag of another object.
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

private:
    // Stays above m_thread: members are initialized in the order of declaration, and the thread
    // reads this flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The hook and the lambdas set up here read the fixture's fields when they are called. A test
// therefore changes what the next run meets by setting m_backend_found, m_language or the fake
// host, without building the harness again.
class CliVoice : public ::testing::Test {
protected:
    void SetUp() override {
        m_hub = std::make_unique<test_support::FakeHub>(m_certs.path());
        // This setting lives in the catalog and not in the fixture, so TearDown has to replace it
        // before another test runs.
        models::catalog::set_hub_base_for_testing(m_hub->url(""));
        m_whisper = test_support::place_fake_whisper_cli(m_harness.scratch().path() / "whisper");
        // One device of each direction, so that a listing of inputs has an output among its
        // candidates.
        m_host->devices = {{"mic", "Built-in microphone", voice::capture::Direction::Capture},
                           {"out", "Speakers", voice::capture::Direction::Render}};
        m_harness.adjust = [this](cli::CliContext& context) {
            auto agent = models::download::http_agent("Sorvanel", "test");
            // The agent needs the hub's own CA file to accept its certificate. It has to be set
            // before the next line, because the context holds the agent as a const object.
            agent.ca_file = m_hub->ca_file().string();
            context.download_agent = std::make_shared<const models::download::HttpAgent>(agent);
            context.capture_host = m_host;
            context.find_speech_backend = [this] {
                // This runs the real search with a default override and a program path inside the
                // scratch folder, so the message under test is the search's own and not one made
                // up here.
                if (!m_backend_found)
                    return voice::binary::find_speech_backend(
                        core::EnvOverride{},
                        (m_harness.scratch().path() / "bin" / "sorvanel").string());
                return voice::binary::probe_backend_version(m_whisper.string());
            };
            // Loads, changes one field and saves, so the other settings keep their values. While
            // m_language is unset the block is skipped, which leaves an earlier saved language in
            // place.
            if (m_language) {
                core::AppSettings settings = storage::load_settings(*context.storage);
                settings.voice_language = *m_language;
                storage::save_settings(*context.storage, settings);
            }
        };
    }
    void TearDown() override {
        m_hub->release();
        models::catalog::set_hub_base_for_testing("");
    }

    fs::path speech() const { return m_harness.data() / "speech"; }

    // A model file the fake program loads, with the table's size so that it
    // counts as installed.
    void install(const std::string& id) {
        // The id has to be one the speech model table knows, as the result of the lookup is
        // dereferenced without a check.
        test_support::write_fake_speech_model(speech() / (id + ".bin"),
                                              voice::download::find_speech_model(id)->size_bytes);
    }

    // Two seconds of tone by turns with near-silence, as a WAV file.
    fs::path spoken_wav() {
        // Twenty parts of 100 ms, loud on even turns and a thousandth as loud on odd ones, the
        // same pattern as the Feeder's.
        std::vector<float> samples;
        for (int i = 0; i < 20; ++i) {
            const auto part = tone(i % 2 == 0 ? 0.5F : 0.0005F);
            samples.insert(samples.end(), part.begin(), part.end());
        }
        const fs::path root = m_harness.scratch().path() / "wav";
        // The clip object ends with this function, so the test gets a copy under a path of its
        // own. copy_file throws when its target exists, so a test can call this helper once.
        const voice::VoiceClip clip = voice::write_clip(root, samples);
        fs::path copy = m_harness.scratch().path() / "spoken.wav";
        fs::copy_file(clip.path(), copy);
        return copy;
    }

    // The masking covers the whole transcript before the comparison, so the golden files hold the
    // # forms and not real figures.
    void expect_run(const std::string& golden, const std::vector<std::string>& args) {
        const auto run = m_harness.run(args);
        cli_test::expect_golden(golden, mask_varying(cli_test::transcript(run)));
    }

    // Declared before m_hub, which is given this folder's path, so that the folder is still there
    // while the hub is destroyed.
    test_support::ScratchFolder m_certs{"cli-voice-hub"};
    std::unique_ptr<test_support::FakeHub> m_hub;
    CliHarness m_harness;
    fs::path m_whisper;
    // Shared with the context of a run, so a test can alter the devices beforehand and count the
    // closed streams afterwards.
    std::shared_ptr<voice::test::FakeCaptureHost> m_host =
        std::make_shared<voice::test::FakeCaptureHost>();
    bool m_backend_found = true;
    std::optional<std::string> m_language;
};

TEST_F(CliVoice, StatusNamesTheProgramTheMicrophoneTheModelsAndTheLanguage) {
    install("whisper-tiny-q5_1");
    m_language = "de";
    expect_run("voice_status", {"voice", "status"});

    // The stored language stays.
    m_backend_found = false;
    m_language.reset();
    // Together with the missing speech program and the model removed below, this makes the second
    // status describe a setup with none of the pieces the first one had.
    m_host->default_device_error = voice::VoiceError(voice::VoiceErrorKind::NoSoundServer);
    fs::remove(speech() / "whisper-tiny-q5_1.bin");
    expect_run("voice_status_bare", {"voice", "status"});
}

TEST_F(CliVoice, ModelsDownloadAndDelete) {
    install("whisper-small-q5_1");
    expect_run("voice_models", {"voice", "models"});
    // The hub has been given no body at this point, so this run cannot depend on fetching the
    // model.
    expect_run("voice_download_installed", {"voice", "download", "whisper-small-q5_1"});
    expect_run("error_voice_download_unknown", {"voice", "download", "nonsense"});
    expect_run("voice_delete", {"voice", "delete", "whisper-small-q5_1"});
    EXPECT_FALSE(fs::exists(speech() / "whisper-small-q5_1.bin"));
    expect_run("error_voice_delete_unknown", {"voice", "delete", "whisper-large"});

    // A body shorter than the published model: progress on standard error,
    // then the failure, and nothing left in the folder.
    m_hub->serve(kTinyPath, std::string(600'000, 'a'));
    expect_run("error_voice_download_incomplete", {"voice", "download", "whisper-tiny-q5_1"});
    // The small model was deleted above, so an empty folder shows that the failed download left no
    // partial file either. is_empty throws for a missing path, so the folder itself has to remain.
    EXPECT_TRUE(fs::is_empty(speech()));
}

TEST_F(CliVoice, TranscribesAFileWithTheStoredModel) {
    const fs::path wav = spoken_wav();
    expect_run("error_voice_transcribe_not_installed", {"voice", "transcribe", wav.string()});
    install("whisper-tiny-q5_1");
    // The earlier hook is copied into the new one, which calls it first; it still has to supply
    // the download agent, the capture host and the speech program. A capture by reference would
    // make the hook call itself without end.
    m_harness.adjust = [previous = m_harness.adjust](cli::CliContext& context) {
        previous(context);
        core::AppSettings settings = storage::load_settings(*context.storage);
        settings.speech_model_id = "whisper-tiny-q5_1";
        storage::save_settings(*context.storage, settings);
    };
    // A language the program does not know is no reason to refuse the file.
    expect_run("voice_transcribe", {"voice", "transcribe", wav.string(), "fr"});
    const auto runs = test_support::fake_whisper_runs(m_whisper);
    // Two transcriptions were asked for and one reached the program: the first was refused for the
    // missing model. The assertion also guards the index below.
    ASSERT_EQ(runs.size(), 1u);
    const std::string args = runs[0]["args"].dump();
    // The unknown "fr" is handed to the program as "auto".
    EXPECT_NE(args.find(R"("--language","auto")"), std::string::npos) << args;

    // The program's text reaches the terminal with its controls made visible.
    test_support::place_fake_whisper_cli(m_whisper.parent_path(),
                                         {{"stdout", "\n bold \x1b[1mtext\x1b[0m\n"}});
    const auto run = m_harness.run({"voice", "transcribe", wav.string(), "en"});
    // The leading newline and space of the program's text are gone, and the escape byte 0x1b is
    // printed as the four characters \x1b. The check covers the start of the output only, since
    // timings follow.
    EXPECT_TRUE(
        run.out.starts_with("bold \\x1b[1mtext\\x1b[0m\n\nmodel whisper-tiny-q5_1 · "
                            "language en · "))
        << run.out;
}

TEST_F(CliVoice, DevicesListTheInputsOrSayThereIsNoMicrophone) {
    expect_run("voice_devices", {"voice", "devices"});
    m_host->default_device.reset();
    m_host->devices.clear();
    // The default device, the device list and the listing itself are now all unavailable, and the
    // golden text fixes which of these the message reports.
    m_host->list_error = voice::VoiceError::audio("the device list is locked");
    expect_run("error_voice_devices_none", {"voice", "devices"});
}

TEST_F(CliVoice, RecordPrintsTheDeviceTheLevelAndTheText) {
    install("whisper-base-q5_1");
    {
        // The feeder has to run before the recording starts and ends with this block, so its
        // thread is gone before the checks below. "+1" also takes the leading plus through the
        // whole verb.
        const Feeder feeder(*m_host, 0.5F);
        expect_run("voice_record", {"voice", "record", "+1"});
    }
    EXPECT_FALSE(fs::exists(voice::clip_path(m_harness.data())));
    EXPECT_EQ(test_support::fake_whisper_runs(m_whisper).size(), 1u);

    // Silence never reaches the program; the error carries what was printed
    // so far, and the clip is gone all the same.
    {
        const Feeder feeder(*m_host, 0.0F);
        expect_run("error_voice_record_silence", {"voice", "record", "1", "en"});
    }
    EXPECT_FALSE(fs::exists(voice::clip_path(m_harness.data())));
    // The count is still the 1 of the first recording, which shows that the silent one did not
    // start the program.
    EXPECT_EQ(test_support::fake_whisper_runs(m_whisper).size(), 1u);
}

TEST_F(CliVoice, RecordRefusesBadWordsAndMissingPiecesBeforeTheMicrophoneOpens) {
    // The words are added after "voice record", and err is the whole of standard error and not
    // just a part of it.
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const std::string range =
        "error [invalid_input]: invalid input: record takes 1 to 60 seconds\n";
    // 0 and 61 lie just outside the range. 18446744073709551617 is 2^64 + 1, which would wrap to a
    // valid 1 if the overflow went unnoticed. The last case has good words and fails on the model,
    // so it has to run before the install below.
    const Case cases[] = {
        {{"0"}, range},
        {{"61"}, range},
        {{"ten"}, range},
        {{"+"}, range},
        {{"-5"}, range},
        {{"18446744073709551617"}, range},
        {{"5", "fr"},
         "error [invalid_input]: invalid input: unknown language fr: auto, en, de, ru or uk\n"},
        {{"3"}, "error [not_found]: not found: speech model whisper-base-q5_1 is not installed\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"voice", "record"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const auto run = m_harness.run(args);
        EXPECT_EQ(run.status, 1) << c.words[0];
        EXPECT_EQ(run.err, c.err) << c.words[0];
    }
    install("whisper-base-q5_1");
    m_backend_found = false;
    // The words are good and the model is installed now, so the speech program is the one piece
    // still missing.
    const auto run = m_harness.run({"voice", "record", "3"});
    EXPECT_TRUE(run.err.starts_with("error [unsupported]: unsupported: no speech backend found"))
        << run.err;
    // A microphone stream that had been opened and closed again would be counted here.
    EXPECT_EQ(m_host->closed_streams, 0);
}

// A bare verb and "help" print the usage on standard output. A wrong word or a missing argument
// prints the error, a blank line and then the usage on standard error. "Status" is refused, so
// names are matched with their case.
TEST_F(CliVoice, SubcommandsFollowTheVerbRules) {
    EXPECT_EQ(m_harness.run({"voice"}).out, cli::usage_text() + "\n");
    EXPECT_EQ(m_harness.run({"voice", "help"}).out, cli::usage_text() + "\n");
    EXPECT_EQ(m_harness.run({"voice", "Status"}).err,
              "error [invalid_input]: invalid input: unknown voice command: Status\n\n" +
                  cli::usage_text() + "\n");
    EXPECT_EQ(m_harness.run({"voice", "download", ""}).err,
              "error [invalid_input]: invalid input: expected a speech model id\n\n" +
                  cli::usage_text() + "\n");
    EXPECT_EQ(m_harness.run({"voice", "transcribe"}).err,
              "error [invalid_input]: invalid input: expected a path to a .wav file\n\n" +
                  cli::usage_text() + "\n");
}

// Checks the number's form only; the limit of 1 to 60 seconds is applied apart from it, so "007"
// gives 7 and 2^64 - 1 is accepted. One more than that does not fit and gives no value, and "-0"
// is refused for its sign although it would equal zero.
TEST(CliVoiceSeconds, ParsesAnOptionalPlusAndDigitsThatFitSixtyFourBits) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"5", 5},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {" 5", std::nullopt},
        {"5s", std::nullopt},
        {"-0", std::nullopt},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(cli::parse_seconds(word), expected) << word;
}

// The real microphone path: a private PulseAudio server, speech played into
// its sink while `voice record 2` runs, and the fake speech program.
class CliVoiceSoundServer : public test_support::PrivateSoundServer {};

TEST_F(CliVoiceSoundServer, RecordHearsTheSpeechAndDevicesListTheSource) {
    CliHarness harness;
    const fs::path whisper = test_support::place_fake_whisper_cli(harness.scratch().path() / "w");
    // Unlike the hook of CliVoice, this one leaves the capture host alone, so the verb goes
    // through the real sound system.
    harness.adjust = [&](cli::CliContext& context) {
        context.find_speech_backend = [&] {
            return voice::binary::probe_backend_version(whisper.string());
        };
    };
    const fs::path model = harness.data() / "speech" / "whisper-base-q5_1.bin";
    test_support::write_fake_speech_model(
        model, voice::download::find_speech_model("whisper-base-q5_1")->size_bytes);

    const auto devices = harness.run({"voice", "devices"});
    EXPECT_EQ(devices.status, 0) << devices.err;
    EXPECT_NE(devices.out.find("host       PulseAudio\n"), std::string::npos) << devices.out;
    // The text runs across the line break, so the line with the format has to be followed directly
    // by an input line.
    EXPECT_NE(devices.out.find(" — 2 channel(s), 48000 Hz, F32\ninput      "), std::string::npos)
        << devices.out;

    const fs::path speech = folder / "speech.wav";
    ASSERT_TRUE(
        speak(speech, "Sorvanel listens to this sentence for two seconds or a little more."));
    // Playback goes on in the background while the next line records, and it is waited for
    // afterwards.
    auto player = play(speech);
    const auto run = harness.run({"voice", "record", "2"});
    player.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex("level -?[0-9]+ dBFS\n"))) << run.err;
    // "hello world" is the fake program's answer and not the spoken sentence. What was really
    // heard shows in the word "sound" and in the level on standard error.
    EXPECT_NE(run.out.find("— sound\ntext       hello world\n\nmodel whisper-base-q5_1 · "),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(voice::clip_path(harness.data())));
}

// A console run with the fake speech program and an installed model, for
// recordings from the private sound server.
struct SoundServerRun {
    // Declared before whisper, whose initializer asks it for the scratch folder. The hook keeps
    // `this`, so the object has to stay where it was built.
    CliHarness harness;
    fs::path whisper = test_support::place_fake_whisper_cli(harness.scratch().path() / "w");
    SoundServerRun() {
        harness.adjust = [this](cli::CliContext& context) {
            context.find_speech_backend = [this] {
                return voice::binary::probe_backend_version(whisper.string());
            };
        };
        test_support::write_fake_speech_model(
            harness.data() / "speech" / "whisper-base-q5_1.bin",
            voice::download::find_speech_model("whisper-base-q5_1")->size_bytes);
    }
};

TEST_F(CliVoiceSoundServer, ARecordingHoldsAsMuchAudioAsWasAskedFor) {
    SoundServerRun run;
    // Four seconds of tone by turns with near-silence, played while three
    // seconds are recorded.
    std::vector<float> samples;
    // Forty parts of 100 ms make four seconds, one more than is recorded, so the tone does not run
    // out before the recording does.
    for (int i = 0; i < 40; ++i) {
        const auto part = tone(i % 2 == 0 ? 0.5F : 0.0005F);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    const voice::VoiceClip clip = voice::write_clip(folder / "tone", samples);
    auto player = play(clip.path());
    const auto out = run.harness.run({"voice", "record", "3"});
    player.wait();
    EXPECT_EQ(out.status, 0) << out.err;
    // The length is compared unmasked here: 3.0 s asked for has to be 3.0 s recorded.
    EXPECT_NE(out.out.find("recorded   3.0 s\n"), std::string::npos) << out.out;
}

TEST_F(CliVoiceSoundServer, ASoundServerKilledMidRecordingEndsItWithNothingTranscribed) {
    SoundServerRun run;
    cli_test::Run out;
    // The recording runs on a thread of its own so that this one can kill the server meanwhile.
    // `out` is written there and may be read only after the join.
    std::thread recording([&] { out = run.harness.run({"voice", "record", "3"}); });
    // 1.2 seconds puts the kill inside the three seconds asked for, after the start and well
    // before the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    server->kill();
    server->wait();
    server.reset();
    recording.join();
    EXPECT_EQ(out.status, 1) << out.out;
    EXPECT_TRUE(out.err.find("error [unsupported]: unsupported: no sound server answers") !=
                std::string::npos)
        << out.err;
    EXPECT_EQ(out.out, "");
    // The sound captured before the kill is not handed to the speech program.
    EXPECT_TRUE(test_support::fake_whisper_runs(run.whisper).empty());
}

}  // namespace
