// The fake speech program against the real one: the options transcription
// passes, the version line, the exit statuses and the "error:" lines of the
// failures both can show without a speech model. A fake that drifts from the
// real program fails here.

#include "voice_printers.hpp"

#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fake_whisper_cli.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"
#include "sorvanel/voice/binary.hpp"
#include "sorvanel/voice/transcribe.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvanel::voice {
namespace {

using test_support::ScratchFolder;

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// Starts the program with the input file as its standard input and waits up to 60 seconds, so a
// program that hangs fails the test instead of blocking it.
ProgramRun run(const std::filesystem::path& program, std::vector<std::string> args,
               const std::filesystem::path& input, const std::filesystem::path& cwd) {
    platform::SpawnOptions options;
    options.program = program.string();
    options.args = std::move(args);
    options.stdin_file = input.string();
    options.working_dir = cwd.string();
    platform::CaptureLimits limits;
    limits.time_limit = std::chrono::seconds(60);
    const auto r = platform::run_captured(options, limits);
    // ASSERT cannot be used in a function that returns a value. When there is no exit code the
    // status becomes -1, which none of the tests expects.
    EXPECT_EQ(r.end, platform::CaptureEnd::Exited);
    return {r.status.code().value_or(-1), r.out, r.err};
}

// Each test runs twice, once with "real" and once with "fake", and its expectations do not depend
// on which one is used.
class WhisperContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The real program is required for the "fake" parameter too. A fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_TRUE(std::filesystem::exists(test_support::real_whisper_cli()));
        // Loud and quiet stretches, so the level check lets it through.
        std::vector<float> tone(16'000);
        // Stretches of 1600 samples, a tenth of a second each, alternate between 0.3 and 0.01,
        // which is about 29.5 dB apart.
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] =
                ((i / 1600) % 2 == 0 ? 0.3F : 0.01F) * std::sin(0.05F * static_cast<float>(i));
        clip.emplace(write_clip(folder.path(), tone));
        // Lies in the folder that run_with uses as the working folder, so the tests can pass the
        // bare name.
        folder.write("bad.bin", "not a speech model");
        program = GetParam() == "real" ? test_support::real_whisper_cli()
                                       : test_support::place_fake_whisper_cli(folder / "fake");
    }
    ScratchFolder folder{"whisper-contract"};
    // Optional because the clip can be written only in SetUp, once its samples exist.
    std::optional<VoiceClip> clip;
    std::filesystem::path program;

    ProgramRun run_with(std::vector<std::string> args) {
        return run(program, std::move(args), clip->path(), folder.path());
    }
};

bool has_line(const std::string& text, const std::string& line) {
    // The added newlines let the first and last lines match as well, and only whole lines count:
    // "error: x" is not found in "error: xy".
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST_P(WhisperContract, ReportsItsVersion) {
    const auto r = run_with({"--version"});
    EXPECT_EQ(r.status, 0);
    // The two streams are joined so that the check holds whichever of them carries the version
    // line.
    EXPECT_EQ(binary::parse_backend_version(r.out + r.err), "whisper.cpp version: 1.9.3");
}

TEST_P(WhisperContract, AcceptsTheTranscriptionOptionsForEveryLanguage) {
    for (const char* language : {"auto", "en", "de", "ru", "uk"}) {
        SCOPED_TRACE(language);
        // Every option is accepted: the run gets as far as loading the model.
        const auto r =
            run_with({"--model", "bad.bin", "--file", "-", "--output-file", "clip", "--language",
                      language, "--threads", "2", "--no-timestamps", "--no-prints"});
        // Status 3 belongs to the failed model load, which comes after the options were read; a
        // refused option would end with status 0, as the next test shows.
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has_line(r.err, "error: failed to initialize whisper context")) << r.err;
    }
}

TEST_P(WhisperContract, RefusesWhatItDoesNotKnow) {
    // Refusals end with status 0 too: only their "error:" lines tell.
    auto r = run_with({"--model", "bad.bin", "--file", "-", "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.err, "error: unknown argument: --bogus")) << r.err;

    r = run_with({"--model", "bad.bin", "--file", "-", "--language", "xx"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has_line(r.err, "error: unknown language 'xx'")) << r.err;

    r = run_with({"--model", "bad.bin"});
    // Leaving out the input is told by the status as well, unlike the two refusals above.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has_line(r.err, "error: no input files specified")) << r.err;
}

TEST_P(WhisperContract, AModelItCannotLoadIsTheBackendsFailure) {
    std::atomic<bool> cancel{false};
    try {
        // Takes the whole path through transcribe_clip: the clip passes the level check, the
        // program fails on the model, and its error line becomes the message.
        transcribe::transcribe_clip(program, folder / "bad.bin", clip->path(), VoiceLanguage::En, 2,
                                    cancel);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e, VoiceError::backend("error: failed to initialize whisper context"));
    }
}

// The parameter itself serves as the suffix of the test name, so a failure shows which program it
// came from.
INSTANTIATE_TEST_SUITE_P(RealAndFake, WhisperContract, ::testing::Values("real", "fake"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sorvanel::voice
