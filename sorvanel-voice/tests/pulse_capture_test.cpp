// Real capture: a private PulseAudio server of the test's own, speech made
// by espeak-ng and played into its sink with paplay, recorded through the
// program's own capture code.

#include "voice_printers.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/private_sound_server.hpp"
#include "sorvanel/test_support/scoped_env.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"
#include "sorvanel/voice/capture.hpp"
#include "sorvanel/voice/clip.hpp"
#include "sorvanel/voice/level.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sorvanel::voice {
namespace {

using namespace std::chrono_literals;
using test_support::PrivateSoundServer;
using test_support::ScopedEnv;
using test_support::ScratchFolder;

// Follows one sentence from the player through the sink, the recorder and the clip file, then back
// through the WAV reader into the level check.
TEST_F(PrivateSoundServer, RecordsSpeechPlayedIntoTheSink) {
    const auto speech = folder / "speech.wav";
    ASSERT_TRUE(speak(speech, "Sorvanel records this sentence from a private sound server."));
    const auto spoken = read_wav_file(speech);
    ASSERT_TRUE(spoken);
    // The length is taken in seconds at the file's own rate, because the recording is counted at
    // kMonoRate and the sample counts need not match.
    const double spoken_seconds = static_cast<double>(spoken->samples.size()) / spoken->sample_rate;

    Recorder recorder(capture::pulse_capture_host());
    // Recording has to run before the player starts, or the opening of the sentence would be
    // missing from the samples.
    capture::start_recording(recorder);
    auto player = play(speech);
    // The meter moves while the speech plays, not only at its end: the
    // stream delivers short fragments.
    float loudest_while_playing = -120;
    while (!player.try_wait()) {
        loudest_while_playing =
            std::max(loudest_while_playing, current_level_dbfs(recorder).value());
        std::this_thread::sleep_for(50ms);
    }
    // The player's exit does not mean that its last audio has reached the recorder, so the tail
    // gets time to arrive before the stop.
    std::this_thread::sleep_for(300ms);
    const auto samples = stop_recording(recorder);
    EXPECT_GT(loudest_while_playing, -30.0F);

    const double recorded_seconds = static_cast<double>(samples.size()) / kMonoRate;
    // Four seconds of speech must give more than 3.8 and less than 9 seconds of recording. The
    // upper limit is loose because silence before and after the sentence is recorded too.
    EXPECT_GT(recorded_seconds, spoken_seconds * 0.95);
    EXPECT_LT(recorded_seconds, spoken_seconds + 5.0);

    const VoiceClip clip = write_clip(folder.path(), samples);
    const auto back = read_wav_file(clip.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sample_rate, 16'000U);
    // A 44-byte header and two bytes for each sample: one second at 16 kHz makes 32,044 bytes.
    EXPECT_EQ(std::filesystem::file_size(clip.path()), 44 + 2 * samples.size());
    const auto level = level::analyze_level(back->samples, back->sample_rate);
    EXPECT_EQ(level.verdict, level::Verdict::Sound) << level.debug();
    EXPECT_GT(level.peak_dbfs, -20.0F);
}

TEST_F(PrivateSoundServer, ListsMicrophonesButNotMonitors) {
    auto host = capture::pulse_capture_host();
    EXPECT_EQ(capture::list_input_devices(*host), true);
    const auto report = capture::describe_device(*host);
    EXPECT_EQ(report.host, "PulseAudio");
    ASSERT_TRUE(report.default_device);
    EXPECT_EQ(report.default_device->config, "2 channel(s), 48000 Hz, F32");
    // The list holds the default microphone and nothing else, which is what shows that the
    // speaker's monitor was left out.
    EXPECT_EQ(report.devices, std::vector<std::string>{report.default_device->name});
    EXPECT_FALSE(report.error);

    // With the monitor as the default source there is no microphone.
    ASSERT_TRUE(pactl({"set-default-source", "speaker.monitor"}).status.success());
    // The recorder uses the host that has just reported a microphone, so the changed default must
    // be noticed by a host already in use.
    Recorder recorder(host);
    try {
        capture::start_recording(recorder);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e, VoiceError(VoiceErrorKind::NoMicrophone));
    }
}

// The library is opened by whichever thread uses capture first; threads that
// start together share the one load and each reaches the server.
TEST_F(PrivateSoundServer, ThreadsThatFirstUseCaptureTogetherShareOneLoad) {
    auto host = capture::pulse_capture_host();
    // The answers start empty and are compared with true below, so a thread that got no answer
    // fails the test. Each thread writes its own element and the vector never grows, so no lock is
    // needed and the references stay valid.
    std::vector<std::optional<bool>> found(4);
    {
        // A jthread joins when it is destroyed, so the end of this block guarantees that all
        // answers are written before they are read.
        std::vector<std::jthread> threads;
        threads.reserve(found.size());
        for (auto& answer : found)
            threads.emplace_back([&host, &answer] { answer = capture::list_input_devices(*host); });
    }
    for (const auto& answer : found) EXPECT_EQ(answer, true);
}

TEST(SoundServerMissing, IsReportedAsNoSoundServer) {
    ScratchFolder folder("no-pulse");
    // Nothing listens at this path. The variable is set before the host is made and outlives the
    // recorder, so no step can reach another server by default.
    const ScopedEnv env("PULSE_SERVER", "unix:" + (folder / "nobody-listens").string());
    Recorder recorder(capture::pulse_capture_host());
    try {
        capture::start_recording(recorder);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e, VoiceError(VoiceErrorKind::NoSoundServer));
    }
    EXPECT_EQ(capture::list_input_devices(), std::nullopt);
    EXPECT_EQ(capture::describe_device().error,
              VoiceError(VoiceErrorKind::NoSoundServer).message());
}

// A system without the client library, or with one that lacks a function
// capture calls, has no sound server to reach, even with a server running:
// capture says so, the log says why once, and a later use does not try again.
struct UnusableLibrary {
    const char* name;
    const char* file;
    const char* message;
    const char* reason;  // in the loader's words
};

// GoogleTest finds this by argument-dependent lookup and prints the file name for a parameter
// instead of the raw bytes of the struct.
void PrintTo(const UnusableLibrary& library, std::ostream* out) { *out << library.file; }

// The private server runs for these tests as well, so a failure to reach it can only come from the
// library.
class PulseLibraryUnusable : public PrivateSoundServer,
                             public ::testing::WithParamInterface<UnusableLibrary> {};

// The two files fail at different stages: the first cannot be opened at all, while the maths
// library opens but exports no pa_ functions, so the lookup of a symbol fails.
INSTANTIATE_TEST_SUITE_P(
    Libraries, PulseLibraryUnusable,
    ::testing::Values(UnusableLibrary{"Missing", "libsorvanel-no-such-library.so.0",
                                      "the sound server's client library cannot be loaded",
                                      "cannot open shared object file"},
                      UnusableLibrary{"WithoutTheFunctions", "libm.so.6",
                                      "the sound server's client library lacks a function",
                                      "undefined symbol: pa_"}),
    [](const ::testing::TestParamInfo<UnusableLibrary>& info) {
        return std::string(info.param.name);
    });

TEST_P(PulseLibraryUnusable, GivesNoSoundServerAndLogsWhyOnce) {
    // The destructor puts the setting back even when an assertion leaves the test early, so later
    // tests in this process do not inherit the unusable library. Copying is deleted so that this
    // happens once.
    struct Library {
        explicit Library(const char* file) { capture::set_pulse_library_for_testing(file); }
        ~Library() { capture::set_pulse_library_for_testing(""); }
        Library(const Library&) = delete;
        Library& operator=(const Library&) = delete;
    } const library(GetParam().file);
    // The log capture must exist before capture is first used, since the warning is written then
    // and not repeated later.
    const core::log::Capture log;
    auto host = capture::pulse_capture_host();
    Recorder recorder(host);
    try {
        capture::start_recording(recorder);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e, VoiceError(VoiceErrorKind::NoSoundServer));
    }
    const auto reasons = log.find(GetParam().message);
    // Without this check the loop below would test nothing, and the final comparison of counts
    // would pass with zero on both sides.
    ASSERT_FALSE(reasons.empty());
    for (const auto& event : reasons) {
        // A missing field gives an empty string, so the comparisons below fail with a readable
        // message instead of dereferencing the end iterator.
        const auto field = [&](std::string_view name) {
            const auto at = std::ranges::find(event.fields, name, &core::log::Field::name);
            return at == event.fields.end() ? std::string() : at->value;
        };
        EXPECT_EQ(event.level, core::log::Level::Warn);
        EXPECT_EQ(field("library"), GetParam().file);
        EXPECT_NE(field("error").find(GetParam().reason), std::string::npos) << field("error");
        // Only the message about a lacking function ends this way; the one about a library that
        // cannot be loaded has no function to name.
        if (!event.message.ends_with("function")) continue;
        EXPECT_TRUE(field("function").starts_with("pa_")) << field("function");
        EXPECT_NE(field("error").find(field("function")), std::string::npos) << field("error");
    }

    EXPECT_EQ(capture::list_input_devices(*host), std::nullopt);
    EXPECT_EQ(capture::describe_device(*host).error,
              VoiceError(VoiceErrorKind::NoSoundServer).message());
    // The count is unchanged after two more uses, so the failure was remembered and the load was
    // not tried again.
    EXPECT_EQ(log.find(GetParam().message).size(), reasons.size());

    // The same server answers through the real library.
    capture::set_pulse_library_for_testing("");
    // The same host object works again, so the remembered failure belongs to the library setting
    // and not to the host.
    EXPECT_EQ(capture::list_input_devices(*host), true);
}

// The kernel completes connections to a listening Unix socket without any accept call, so the
// client connects and then waits for a reply that never comes.
TEST(SoundServerSilent, AServerThatNeverAnswersIsGivenUpAfterTenSeconds) {
    ScratchFolder folder("mute-pulse");
    const std::string path = (folder / "socket").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // string::copy adds no terminator. The structure was zeroed and one byte is held back, so the
    // path stays terminated at any length.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never answered

    const ScopedEnv env("PULSE_SERVER", "unix:" + path);
    Recorder recorder(capture::pulse_capture_host());
    const auto started = std::chrono::steady_clock::now();
    try {
        capture::start_recording(recorder);
        FAIL();
    } catch (const VoiceError& e) {
        EXPECT_EQ(e, VoiceError(VoiceErrorKind::NoSoundServer));
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound proves that the wait ran out rather than the connection being refused at
    // once; the upper one leaves room for a slow machine.
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 30s);
    ::close(listener);
}

}  // namespace
}  // namespace sorvanel::voice
