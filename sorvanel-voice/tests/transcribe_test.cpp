/*
 * Runs transcribe_clip with a fake speech program in a scratch folder and checks the text, the
 * errors and what the program was given. In the fixture, run() writes samples as a clip and
 * transcribes it, and failure() wraps run() to turn the thrown VoiceError into a value. A JSON
 * scenario sets what the program prints and how it ends, and its recorded runs show its arguments,
 * or that it never started. The level is judged before the program starts, so tests that need it
 * to run pass varied sound such as speech().
 */
#include "sorvanel/voice/transcribe.hpp"

#include "golden.hpp"
#include "voice_printers.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/fake_whisper_cli.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace sorvanel::voice::transcribe {
namespace {

using nlohmann::ordered_json;
using test_support::ScratchFolder;

// Speech-like audio: loud and quiet stretches of 30 ms.
std::vector<float> speech(std::size_t samples = 16'000) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // Of every three 480-sample stretches one is loud and two are quiet. The ratio 0.6 / 0.02
        // is about 29.5 dB, far too uneven to be taken for steady noise, so the program is
        // reached.
        const float envelope = (i / 480) % 3 == 0 ? 0.6F : 0.02F;
        out[i] = envelope * std::sin(static_cast<float>(i) * 0.07F);
    }
    return out;
}

class TranscribeTest : public ::testing::Test {
protected:
    // Declared first because the model's initialiser writes into this folder, and members are
    // initialised in order of declaration.
    ScratchFolder folder{"transcribe"};
    std::filesystem::path model =
        test_support::write_fake_speech_model(folder / "speech" / "whisper-base-q5_1.bin");
    // Atomic because the cancel test sets it from a second thread while transcribe_clip is reading
    // it.
    std::atomic<bool> cancel{false};

    // With no scenario the program answers "hello world". The returned path is also the key by
    // which a test later asks for the recorded runs.
    std::filesystem::path fake(const ordered_json& scenario = {}) {
        return test_support::place_fake_whisper_cli(folder / "bin", scenario);
    }
    // The language and the thread count are fixed here; they are the "de" and "3" in the arguments
    // expected below.
    Transcription run(const std::filesystem::path& program, const std::vector<float>& samples,
                      const RunLimits& limits = {}) {
        const VoiceClip clip = write_clip(folder.path(), samples);
        return transcribe_clip(program, model, clip.path(), VoiceLanguage::De, 3, cancel, limits);
    }
    // Only a VoiceError is turned into a return value. Any other exception passes through and
    // fails the test in GoogleTest.
    VoiceError failure(const std::filesystem::path& program,
                       const std::vector<float>& samples = speech(), const RunLimits& limits = {}) {
        try {
            run(program, samples, limits);
        } catch (const VoiceError& e) {
            return e;
        }
        // FAIL() returns without a value and so cannot be used in this function. The error
        // returned below lets the caller's comparison finish, and it fails there as well.
        ADD_FAILURE() << "expected a VoiceError";
        return VoiceError::audio("no failure");
    }
};

TEST_F(TranscribeTest, RunsTheProgramOnTheClipFromTheModelsFolder) {
    // Covers the clean-up in one go: blank lines, a marker inside a line and a marker on its own
    // line vanish, and what is left is joined by single spaces.
    const auto program = fake({{"stdout", "\n hello [BLANK_AUDIO] world  \n\n[MUSIC]\n again"}});
    const auto clip_bytes = 44 + 2 * speech().size();
    const Transcription t = run(program, speech());
    EXPECT_EQ(t.text, "hello world again");
    EXPECT_EQ(t.language, "de");
    EXPECT_LT(t.milliseconds, 60'000U);

    const auto runs = test_support::fake_whisper_runs(program);
    ASSERT_EQ(runs.size(), 1U);
    // The program starts in the model's own folder, so a bare file name is enough for the model,
    // and "-" makes it read the clip from standard input.
    EXPECT_EQ(runs[0]["args"], ordered_json::parse(R"(["--model", "whisper-base-q5_1.bin",
        "--file", "-", "--output-file", "clip", "--language", "de", "--threads", "3",
        "--no-timestamps", "--no-prints"])"));
    EXPECT_EQ(runs[0]["cwd"], (folder / "speech").string());
    EXPECT_EQ(runs[0]["stdin_bytes"], clip_bytes);
}

TEST_F(TranscribeTest, AModelWithANonAsciiNameIsPassedWholeWithoutAWorkingFolder) {
    model = test_support::write_fake_speech_model(folder / "speech" / "modèle.bin");
    const auto program = fake();
    EXPECT_EQ(run(program, speech()).text, "hello world");
    const auto runs = test_support::fake_whisper_runs(program);
    ASSERT_EQ(runs.size(), 1U);
    // Index 1 is the value after "--model". Here it is the whole path, and the working folder is
    // simply the one inherited from the test process.
    EXPECT_EQ(runs[0]["args"][1], model.string());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(runs[0]["cwd"], std::string(cwd));
}

TEST_F(TranscribeTest, ProgramFailuresBecomeVoiceErrors) {
    struct Case {
        const char* name;
        ordered_json scenario;
        VoiceError expected;
    };
    // Error text is built from the last three non-blank lines of standard error, newest first, so
    // w, x, y, z gives "z / y / x". Without such lines the exit code or signal is named. With
    // status 0 and no text, a line starting with "error:" is reported by itself, so "end" is left
    // out; if there is none, nothing was recognised.
    const Case cases[] = {
        {"last lines of standard error, last first",
         {{"exit", 3}, {"stderr", "a\n\n  \nb\nc\n"}},
         VoiceError::backend("c / b / a")},
        {"at most three lines",
         {{"exit", 1}, {"stderr", "w\nx\ny\nz"}},
         VoiceError::backend("z / y / x")},
        {"silent failure",
         {{"exit", 3}},
         VoiceError::backend("the speech backend exited with exit code: 3")},
        {"killed by a signal",
         {{"signal", SIGKILL}},
         VoiceError::backend("the speech backend exited with signal: 9")},
        {"only markers",
         {{"stdout", "\n [BLANK_AUDIO]\n[MUSIC]\n"}},
         VoiceError(VoiceErrorKind::NothingRecognised)},
        {"no output", {{"stdout", ""}}, VoiceError(VoiceErrorKind::NothingRecognised)},
        {"output that is not UTF-8",
         {{"stdout_not_utf8", true}},
         VoiceError(VoiceErrorKind::NothingRecognised)},
        {"status 0 with an error line",
         {{"stdout", ""}, {"stderr", "error: failed to read audio\nend\n"}},
         VoiceError::backend("error: failed to read audio")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(fake(c.scenario)), c.expected);
    }
}

TEST_F(TranscribeTest, AClipTheProgramCannotReadIsItsFailureNotSilence) {
    // The real program says "error:" and still ends with status 0; the fake
    // does the same for input that is not a WAV file.
    const auto program = fake();
    std::filesystem::create_directories(folder / "voice");
    const auto clip = folder.write("voice/clip.wav", "not a wav file");
    try {
        // Called directly because run() would write a valid WAV file. A clip whose level cannot be
        // judged still goes to the program, whose own error line then names the input as '-'.
        transcribe_clip(program, model, clip, VoiceLanguage::Auto, 1, cancel);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e, VoiceError::backend("error: failed to read audio file '-'"));
    }
}

TEST_F(TranscribeTest, SilenceAndSteadyNoiseNeverStartTheProgram) {
    const auto program = fake();
    // Must be in place before the runs, because the log lines checked below are written during
    // them.
    const core::log::Capture log;
    EXPECT_EQ(failure(program, std::vector<float>(16'000, 0.0F)).voice_kind(),
              VoiceErrorKind::Silence);
    EXPECT_EQ(log.count(core::log::Level::Info, "the recording is silent; not transcribed"), 1U);
    std::vector<float> hum(16'000);
    // The sign flips but the magnitude stays at 0.1, so each frame has the same level: a peak of
    // about -20 dBFS and a spread of 0.
    for (std::size_t i = 0; i < hum.size(); ++i) hum[i] = i % 2 == 0 ? 0.1F : -0.1F;
    EXPECT_EQ(failure(program, hum).voice_kind(), VoiceErrorKind::NothingRecognised);
    const auto noise = log.find("the recording holds only steady noise; not transcribed");
    ASSERT_EQ(noise.size(), 1U);
    // Only the start is compared because storing 0.1 as a 16-bit sample shifts the peak slightly
    // away from -20. The lookup relies on the verdict being the second field of the event.
    EXPECT_TRUE(noise[0].fields.at(1).value.starts_with("SteadyNoise { peak_dbfs: -20.00"));
    EXPECT_TRUE(noise[0].fields.at(1).value.ends_with(", spread_db: 0 }"));
    EXPECT_TRUE(test_support::fake_whisper_runs(program).empty());
}

TEST_F(TranscribeTest, ASilentFileIsSaidToHoldNoSoundNotBlamedOnTheMicrophone) {
    const auto program = fake();
    const VoiceClip clip = write_clip(folder.path(), std::vector<float>(16'000, 0.0F));
    try {
        // The empty braces keep the default limits. ClipSource::File changes only the wording; the
        // kind and the code stay those of silence.
        transcribe_clip(program, model, clip.path(), VoiceLanguage::Auto, 1, cancel, {},
                        ClipSource::File);
        FAIL() << "a silent file was transcribed";
    } catch (const VoiceError& e) {
        EXPECT_EQ(e.voice_kind(), VoiceErrorKind::Silence);
        EXPECT_EQ(e.code(), "silence");
        EXPECT_TRUE(e.message().starts_with("silence: the file holds no sound")) << e.message();
        EXPECT_EQ(e.message().find("microphone"), std::string::npos) << e.message();
    }
}

TEST_F(TranscribeTest, ALargeSilentFileIsJudgedInBoundedMemory) {
    // 512 MiB of 16-bit silence, sparse on disk: reading it whole (and every
    // sample as a float) would take well over a gigabyte.
    const auto program = fake();
    std::filesystem::create_directories(folder / "voice");
    const auto path = folder / "voice" / "long.wav";
    // 536,870,912 bytes still fit into 32 bits, as the size fields of a WAV header require, even
    // with 36 added.
    const std::uint32_t data_bytes = std::uint32_t{512} << 20;
    {
        std::string head = "RIFF";
        // Writes the low byte first, as RIFF files need, whatever the byte order of the machine;
        // u32 does the same with its two halves.
        auto u16 = [&](std::uint16_t v) { head += {char(v & 0xFF), char(v >> 8)}; };
        auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
        u32(36 + data_bytes);
        head += "WAVEfmt ";
        // One channel of 16-bit PCM at 16,000 Hz. The derived fields must agree with that: 16,000
        // × 2 = 32,000 bytes a second and 2 bytes a frame.
        u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
        head += "data";
        u32(data_bytes);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. The header must be on disk before the next line extends it with zeros, which
        // are silent samples.
        std::ofstream(path, std::ios::binary) << head;
        std::filesystem::resize_file(path, head.size() + data_bytes);
    }
    // ru_maxrss is the highest value the process has reached so far, so the difference measures
    // growth beyond this point and leaves out what the test program already used.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    try {
        transcribe_clip(program, model, path, VoiceLanguage::Auto, 1, cancel, {}, ClipSource::File);
        FAIL() << "a silent file was transcribed";
    } catch (const VoiceError& e) {
        EXPECT_EQ(e.voice_kind(), VoiceErrorKind::Silence);
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in KiB; the reader keeps at most a few blocks and the
    // frame levels.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
    EXPECT_TRUE(test_support::fake_whisper_runs(program).empty());
}

TEST_F(TranscribeTest, MissingFilesAndProgram) {
    const auto program = fake();
    const VoiceClip clip = write_clip(folder.path(), speech());
    // Model and clip are sound here and only the program is missing, so the level check passes and
    // the failure comes from the attempt to start it.
    EXPECT_EQ(failure(folder / "bin" / "no-such-program").voice_kind(), VoiceErrorKind::Backend);
    EXPECT_TRUE(failure(folder / "bin" / "no-such-program").message().starts_with("cannot start "));
    try {
        // The clip is good in this call and the model is good in the next, so each error can be
        // traced to the one file that is missing.
        transcribe_clip(program, folder / "missing.bin", clip.path(), VoiceLanguage::En, 1, cancel);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e.voice_kind(), VoiceErrorKind::NoSpeechModel);
    }
    try {
        transcribe_clip(program, model, folder / "none.wav", VoiceLanguage::En, 1, cancel);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e,
                  VoiceError::audio("no clip to transcribe at " + (folder / "none.wav").string()));
    }
}

TEST_F(TranscribeTest, CancelStopsTheProgramFromAnotherThread) {
    const auto program = fake({{"sleep_ms", 30'000}});
    // The flag is set after 300 ms while the program sleeps for 30 seconds, so ending within 10
    // seconds is possible only if the program was stopped.
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT, because the join below has to be reached: destroying a joinable
    // std::thread ends the whole process.
    EXPECT_EQ(failure(program).voice_kind(), VoiceErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    canceller.join();
}

TEST_F(TranscribeTest, TheDeadlineEndsAProgramThatHangs) {
    const auto program = fake({{"sleep_ms", 30'000}});
    // The wording is fixed and does not follow the limit, so it speaks of fifteen minutes even
    // though this run is given 300 ms.
    EXPECT_EQ(failure(program, speech(), RunLimits{std::chrono::milliseconds(300)}),
              VoiceError::backend("the speech backend did not finish in fifteen minutes"));
}

TEST_F(TranscribeTest, FloodedStreamsNeitherStallTheProgramNorFillMemory) {
    // The program writes 8 MiB, more than a pipe holds, so its output must be drained while it
    // runs. The text kept is at most 4 MiB, and the surplus is not an error.
    const auto ok = run(fake({{"stdout_bytes", 8 << 20}}), speech());
    EXPECT_LE(ok.text.size(), std::size_t{4} << 20);
    // Standard error keeps its end, where the program explains itself.
    EXPECT_EQ(
        failure(fake({{"stderr_bytes", 8 << 20}, {"stderr", "error: the reason\n"}, {"exit", 2}})),
        VoiceError::backend("error: the reason / " + std::string(1023, 'x') + " / " +
                            std::string(1023, 'x')));
}

// Brackets count as a marker only when they stand apart from other text: "[ Music ]" goes, while
// "a[1]", "[x]y" and a bracket that is never closed stay.
TEST(TranscribeText, KeepsSpeechAndDropsMarkers) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  hello  \nworld", "hello world"},
        {"\n [BLANK_AUDIO]", ""},
        {"[MUSIC] it plays [ Music ] on", "it plays on"},
        {"keep a[1] and [x]y", "keep a[1] and [x]y"},
        {"Grüße [BLANK_AUDIO] aus Köln", "Grüße aus Köln"},
        {"open [bracket", "open [bracket"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(recognised_text(in), out) << in;
}

// Half the processors, rounded down, but at least 1 and at most 8: 15 gives 7, 1 gives 1 and 64
// gives 8. An unknown number gives 2.
TEST(TranscribeThreads, FollowTheProcessorsThisProcessMayUse) {
    const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
        {std::nullopt, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 7}, {16, 8}, {64, 8}};
    for (const auto& [processors, threads] : cases)
        EXPECT_EQ(transcription_threads(processors), threads);
    // The affinity mask counts the processors this process is allowed to use, which can be fewer
    // than the machine has.
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(transcription_threads(),
              transcription_threads(static_cast<std::uint32_t>(CPU_COUNT(&set))));
}

}  // namespace
}  // namespace sorvanel::voice::transcribe
