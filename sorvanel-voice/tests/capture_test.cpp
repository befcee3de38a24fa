/*
 * Drives the recorder and its helpers against a fake capture host, so the tests need no microphone
 * or sound server. A recorder test arranges the host's fields, starts a recording, pushes chunks
 * with deliver() or faults with report_error(), then reads the level, the progress or the samples
 * that stop_recording returns. The host is shared with the recorder, so a changed config applies
 * from the next start. Samples come back as 16 kHz mono, and a result below 4,000 of them is
 * refused as too short, which is why many tests deliver at least that much.
 */
#include "sorvanel/voice/capture.hpp"

#include "fake_capture_host.hpp"
#include "golden.hpp"
#include "voice_printers.hpp"

#include "sorvanel/core/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace sorvanel::voice {
namespace {

using capture::SampleFormat;
using test::FakeCaptureHost;

// Runs f and hands back the VoiceError it throws, as a copy that outlives the handler. An
// exception of another type passes through and fails the test. If f throws nothing, the test is
// marked as failed but goes on, with a placeholder error to compare.
template <class F>
VoiceError failure_of(F&& f) {
    try {
        f();
    } catch (const VoiceError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a VoiceError";
    return VoiceError::audio("no failure");
}

TEST(Resampler, MatchesTheGoldenFiles) {
    struct Case {
        const char* file;
        std::uint16_t channels;
        std::uint32_t rate;
        std::size_t frames;
    };
    // Each case ends above the 4,000 sample minimum: 14,400 frames at 48 kHz and 13,230 at 44.1
    // kHz are both 0.3 s, so about 4,800 samples, and 2,500 at 8 kHz give about 5,000.
    for (const Case c : {Case{"resample-48000-2.f32", 2, 48'000, 14'400},
                         Case{"resample-44100-1.f32", 1, 44'100, 13'230},
                         Case{"resample-8000-1.f32", 1, 8'000, 2'500}}) {
        SCOPED_TRACE(c.file);
        const auto input = test::input_samples(c.frames * c.channels);
        const auto expected = test::read_f32(test::golden(c.file));
        ASSERT_FALSE(expected.empty());
        // Compared exactly, so a change in the order or precision of the arithmetic can fail here
        // even if the sound is the same.
        EXPECT_EQ(capture::to_mono_16k(input, c.channels, c.rate), expected);
    }
}

TEST(Resampler, KeepsSixteenKilohertzMonoAndRefusesTooLittle) {
    const auto input = test::input_samples(4'000);
    EXPECT_EQ(capture::to_mono_16k(input, 1, 16'000), input);
    // One sample below the limit: 4,000 samples at 16 kHz, a quarter of a second, have just
    // passed.
    const std::span<const float> short_input(input.data(), 3'999);
    EXPECT_EQ(failure_of([&] { capture::to_mono_16k(short_input, 1, 16'000); }).voice_kind(),
              VoiceErrorKind::TooShort);
    // No samples, three samples that do not fill one frame of four channels, no channels, and a
    // rate of zero: each has to end in the same error.
    for (const auto& [n, channels, rate] : {std::tuple{0, 1, 16'000}, std::tuple{3, 4, 48'000},
                                            std::tuple{100, 0, 16'000}, std::tuple{100, 1, 0}}) {
        EXPECT_EQ(failure_of([&, n = n, channels = channels, rate = rate] {
                      capture::to_mono_16k(std::span(input.data(), std::size_t(n)),
                                           std::uint16_t(channels), std::uint32_t(rate));
                  }).voice_kind(),
                  VoiceErrorKind::TooShort);
    }
}

TEST(Resampler, AveragesStereoAndReadsEveryThirdFrameAt48k) {
    std::vector<float> stereo(24'000);
    // The left channel is a ramp and the right one constant, so the value of an output tells which
    // frame it was read from.
    for (std::size_t i = 0; i < 12'000; ++i) {
        stereo[2 * i] = static_cast<float>(i) / 12'000;
        stereo[2 * i + 1] = 0.5F;
    }
    const auto out = capture::to_mono_16k(stereo, 2, 48'000);
    ASSERT_EQ(out.size(), 4'000U);
    // Output j reads frame 3j, since 48,000 / 16,000 is 3, and with two samples to a frame its
    // left sample is at 6j. For j = 397 that is index 2,382.
    for (std::size_t j = 0; j < out.size(); j += 397)
        EXPECT_EQ(out[j], (stereo[6 * j] + 0.5F) / 2) << j;

    // 8 kHz: twice the frames; the last output reads the last frame alone.
    std::vector<float> slow(2'000);
    // Each sample equals its own index, so an output shows the position it was read at.
    for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<float>(i);
    const auto up = capture::to_mono_16k(slow, 1, 8'000);
    ASSERT_EQ(up.size(), 4'000U);
    // Output j reads at j / 2. Output 3,999 falls at 1,999.5, with no frame 2,000 to blend in;
    // output 3 falls at 1.5, halfway between frames 1 and 2.
    EXPECT_EQ(up.back(), 1'999.0F);
    EXPECT_EQ(up[3], 1.5F);
}

TEST(DeviceErrors, AreClassifiedByTheirWords) {
    // Case does not matter. The last text speaks of a device that is "no longer available", which
    // must not count as a missing microphone; it stays a general audio error and keeps its full
    // text as the message.
    const std::pair<std::string, VoiceErrorKind> cases[] = {
        {"Access DENIED by the system", VoiceErrorKind::NotAllowed},
        {"no permission", VoiceErrorKind::NotAllowed},
        {"client not authorized", VoiceErrorKind::NotAllowed},
        {"Unauthorized", VoiceErrorKind::NotAllowed},
        {"No device here", VoiceErrorKind::NoMicrophone},
        {"the device not available", VoiceErrorKind::NoMicrophone},
        {"The requested device is no longer available. For example, it has been unplugged.",
         VoiceErrorKind::Audio},
    };
    for (const auto& [text, kind] : cases) {
        const auto e = capture::classify_device_error(text);
        EXPECT_EQ(e.voice_kind(), kind) << text;
        if (kind == VoiceErrorKind::Audio) {
            EXPECT_EQ(e.message(), text);
        }
    }
}

class RecorderTest : public ::testing::Test {
protected:
    // Declared before the recorder, because members are initialised in this order and the recorder
    // is built from the host.
    std::shared_ptr<FakeCaptureHost> host = std::make_shared<FakeCaptureHost>();
    Recorder recorder{host};
};

TEST_F(RecorderTest, RecordsConvertsAndStops) {
    const core::log::Capture log;
    capture::start_recording(recorder);
    EXPECT_EQ(log.count(core::log::Level::Info, "recording from the microphone"), 1U);
    const auto input = test::input_samples(5'000);
    ASSERT_TRUE(host->deliver(input));
    // Equal to the input only because the fake's default config needs no conversion.
    EXPECT_EQ(stop_recording(recorder), input);
    EXPECT_FALSE(host->deliver(input)) << "the stream is closed after stop";
    EXPECT_FALSE(current_level_dbfs(recorder));
}

TEST_F(RecorderTest, ConvertsIntegerFormats) {
    host->config.format = SampleFormat::I16;
    capture::start_recording(recorder);
    // Signed samples are divided by 32,768, so -32,768 gives -1.0 and 16,384 gives 0.5. The other
    // samples only bring the clip up to the minimum length.
    std::vector<std::int16_t> i16(4'000, 0);
    i16[0] = -32'768;
    i16[1] = 16'384;
    host->deliver(i16);
    auto out = stop_recording(recorder);
    EXPECT_EQ(out[0], -1.0F);
    EXPECT_EQ(out[1], 0.5F);

    host->config.format = SampleFormat::U16;
    capture::start_recording(recorder);
    // Unsigned samples are centred on 32,768, which is therefore silence: 0 gives (0 - 32,768) /
    // 32,768 = -1.0.
    std::vector<std::uint16_t> u16(4'000, 32'768);
    u16[0] = 0;
    host->deliver(u16);
    out = stop_recording(recorder);
    EXPECT_EQ(out[0], -1.0F);
    EXPECT_EQ(out[1], 0.0F);
}

TEST_F(RecorderTest, LevelFollowsThePeakSinceTheLastReading) {
    EXPECT_FALSE(current_level_dbfs(recorder)) << "idle";
    capture::start_recording(recorder);
    // -120 dBFS is the floor, given both before audio arrives and for a chunk of zeros, while an
    // idle recorder has no level at all.
    EXPECT_EQ(current_level_dbfs(recorder), -120.0F) << "before the first chunk";
    // The peak goes by magnitude and skips the NaN, so it is 0.5, and 20 * log10(0.5) is -6.02.
    host->deliver(std::vector<float>{0.1F, -0.5F, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_NEAR(*current_level_dbfs(recorder), -6.0206F, 1e-3);
    EXPECT_NEAR(*current_level_dbfs(recorder), -6.0206F, 1e-3) << "nothing new: the same again";
    // Quieter than the chunk before, yet it sets the level: the earlier peak was used up by the
    // readings above. 20 * log10(0.01) is -40.
    host->deliver(std::vector<float>{0.01F});
    EXPECT_NEAR(*current_level_dbfs(recorder), -40.0F, 1e-3);
    host->deliver(std::vector<float>{1.0F});
    EXPECT_EQ(current_level_dbfs(recorder), 0.0F);
    host->deliver(std::vector<float>{0.0F});
    EXPECT_EQ(current_level_dbfs(recorder), -120.0F);
    // An infinite sample counts as the largest finite float, which keeps the level finite, at
    // about 770 dBFS.
    host->deliver(std::vector<float>{-std::numeric_limits<float>::infinity()});
    EXPECT_NEAR(*current_level_dbfs(recorder), 20 * std::log10(std::numeric_limits<float>::max()),
                1e-2);
    cancel_recording(recorder);
}

TEST_F(RecorderTest, RefusesCallsOutOfOrder) {
    const core::log::Capture log;
    EXPECT_EQ(failure_of([&] { stop_recording(recorder); }),
              VoiceError::wrong_state("not recording"));
    cancel_recording(recorder);
    EXPECT_TRUE(log.events().empty()) << "cancel of an idle recorder says nothing";

    capture::start_recording(recorder);
    EXPECT_EQ(failure_of([&] { capture::start_recording(recorder); }),
              VoiceError::wrong_state("already recording"));
    EXPECT_TRUE(host->deliver(std::vector<float>(100, 0.1F))) << "the first capture goes on";
    cancel_recording(recorder);
    EXPECT_EQ(log.count(core::log::Level::Info, "recording cancelled; the audio was discarded"), 2U)
        << "once from the thread, once from the recorder";
    EXPECT_EQ(failure_of([&] { stop_recording(recorder); }),
              VoiceError::wrong_state("not recording"));

    capture::start_recording(recorder);
    // Nothing was delivered, so the stop itself works and the conversion refuses the empty clip.
    EXPECT_EQ(failure_of([&] { stop_recording(recorder); }).voice_kind(), VoiceErrorKind::TooShort);
    capture::start_recording(recorder);  // idle again after every failure
    cancel_recording(recorder);
}

TEST_F(RecorderTest, DeviceFailuresEndTheStartAndLeaveTheRecorderIdle) {
    struct Case {
        const char* name;
        std::function<void(FakeCaptureHost&)> arrange;
        VoiceError expected;
    };
    const Case cases[] = {
        {"no default device", [](auto& h) { h.default_device.reset(); },
         VoiceError(VoiceErrorKind::NoMicrophone)},
        {"no sound server",
         [](auto& h) { h.default_device_error = VoiceError(VoiceErrorKind::NoSoundServer); },
         VoiceError(VoiceErrorKind::NoSoundServer)},
        {"configuration", [](auto& h) { h.config_error = VoiceError(VoiceErrorKind::NotAllowed); },
         VoiceError(VoiceErrorKind::NotAllowed)},
        {"format", [](auto& h) { h.config.format = SampleFormat::I32; },
         VoiceError::audio("the microphone reports a sample format Sorvanel cannot read: I32")},
        {"open", [](auto& h) { h.open_error = VoiceError(VoiceErrorKind::MicrophoneBusy); },
         VoiceError(VoiceErrorKind::MicrophoneBusy)},
        {"start", [](auto& h) { h.start_error = VoiceError::audio("cannot start"); },
         VoiceError::audio("cannot start")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, since an arranged fault stays set and could hide the one the
        // next case is about.
        auto fresh = std::make_shared<FakeCaptureHost>();
        c.arrange(*fresh);
        Recorder r(fresh);
        EXPECT_EQ(failure_of([&] { capture::start_recording(r); }), c.expected);
        EXPECT_FALSE(current_level_dbfs(r));
    }
    // A stream that failed to start is closed.
    host->start_error = VoiceError::audio("cannot start");
    failure_of([&] { capture::start_recording(recorder); });
    // The fixture's host was not used by the cases above, so this one closing belongs to the start
    // that just failed.
    EXPECT_EQ(host->closed_streams, 1);
}

TEST_F(RecorderTest, StreamErrorsAreLoggedAndTheRecordingGoesOn) {
    const core::log::Capture log;
    capture::start_recording(recorder);
    host->deliver(std::vector<float>(2'000, 0.2F));
    host->report_error(VoiceError::audio("device went away"));
    host->deliver(std::vector<float>(2'000, 0.2F));
    // The chunks from before and after the error are both needed: 2,000 samples alone would be
    // refused as too short.
    EXPECT_EQ(stop_recording(recorder).size(), 4'000U);
    const auto warnings = log.find("the microphone stream reported an error");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].fields.at(0).value, "device went away");
}

TEST_F(RecorderTest, ASoundServerThatGoesAwayEndsTheRecordingWithNothingKept) {
    const core::log::Capture log;
    capture::start_recording(recorder);
    host->deliver(std::vector<float>(8'000, 0.2F));
    EXPECT_FALSE(recorder.progress()->failed);
    // Unlike other stream errors this one is final. It shows in the progress at once, so a caller
    // can learn of it before stopping, and the stop then throws it although the audio delivered is
    // long enough.
    host->report_error(VoiceError(VoiceErrorKind::NoSoundServer));
    EXPECT_TRUE(recorder.progress()->failed);
    host->deliver(std::vector<float>(8'000, 0.2F));
    EXPECT_EQ(failure_of([&] { stop_recording(recorder); }),
              VoiceError(VoiceErrorKind::NoSoundServer));
    // The failed stop still leaves the recorder idle, and an idle recorder has no progress.
    EXPECT_FALSE(recorder.progress());
    EXPECT_EQ(log.count(core::log::Level::Warn, "the microphone stream reported an error"), 1U);
}

TEST_F(RecorderTest, ProgressCountsTheAudioDeliveredNotTheTimePassed) {
    EXPECT_FALSE(recorder.progress());
    capture::start_recording(recorder);
    EXPECT_EQ(recorder.progress()->seconds, 0.0);
    // Channels are interleaved, so a second holds rate times channels samples, and half of that is
    // 0.5 s. Hardly any real time passes here, so a clock could not give this figure.
    host->deliver(std::vector<float>(host->config.sample_rate * host->config.channels / 2, 0.1F));
    EXPECT_DOUBLE_EQ(recorder.progress()->seconds, 0.5);
    host->deliver(
        std::vector<float>(std::size_t{host->config.sample_rate} * host->config.channels, 0.1F));
    EXPECT_DOUBLE_EQ(recorder.progress()->seconds, 1.5);
    stop_recording(recorder);
}

TEST_F(RecorderTest, KeepsTenMinutesAndStillMetersBeyond) {
    // 100 Hz keeps the limit small: 60,000 samples.
    host->config.sample_rate = 100;
    capture::start_recording(recorder);
    // Ten minutes at 100 Hz are 600 * 100 = 60,000 samples. This chunk leaves room for 10, so the
    // next one is cut in the middle rather than dropped whole.
    host->deliver(std::vector<float>(59'990, 0.1F));
    host->deliver(std::vector<float>(20, 0.2F));  // only 10 of these fit
    host->deliver(std::vector<float>{1.0F});      // dropped, but metered
    EXPECT_EQ(current_level_dbfs(recorder), 0.0F);
    const auto out = stop_recording(recorder);
    // From 100 Hz to 16 kHz each kept sample becomes 160.
    EXPECT_EQ(out.size(), 60'000U * 160U);
    // The end comes from the part of the second chunk that fitted: 0.1 would mean that chunk was
    // lost, 1.0 that the limit was passed.
    EXPECT_NEAR(out.back(), 0.2F, 1e-6);
}

TEST_F(RecorderTest, LevelReadingsRaceWithDeliveryOnAnotherThread) {
    capture::start_recording(recorder);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int i = 0; i < 200; ++i)
            host->deliver(std::vector<float>(160, i % 2 == 0 ? 0.5F : 0.25F));
        done = true;
    });
    while (!done) {
        const auto level = current_level_dbfs(recorder);
        ASSERT_TRUE(level);
        // Chunks peak at 0.5 or 0.25, so a reading is the floor (no chunk yet), -6.02 or -12.04.
        // Another value would mean that a reading mixed up two states of the peak.
        EXPECT_TRUE(*level == -120.0F || std::fabs(*level + 6.0206F) < 1e-3F ||
                    std::fabs(*level + 12.0412F) < 1e-3F)
            << *level;
    }
    // Joined before the stop, so that all 200 chunks of 160 samples are in and the total of 32,000
    // shows none was lost to the readings.
    audio.join();
    EXPECT_EQ(stop_recording(recorder).size(), 32'000U);
}

TEST(InputDevices, PresenceAndReportFollowTheHost) {
    FakeCaptureHost host;
    EXPECT_EQ(capture::list_input_devices(host), true);
    host.default_device.reset();
    // With no default device the list decides, and a render device does not count as an input.
    host.devices = {{"speaker", "Speakers", capture::Direction::Render}};
    EXPECT_EQ(capture::list_input_devices(host), false);
    host.devices.push_back({"usb", std::nullopt, capture::Direction::Capture});
    EXPECT_EQ(capture::list_input_devices(host), true);
    host.list_error = VoiceError::audio("cannot list");
    {
        const core::log::Capture log;
        // No value means the answer is unknown, which a caller must keep apart from false, no
        // input device.
        EXPECT_EQ(capture::list_input_devices(host), std::nullopt);
        EXPECT_EQ(log.count(core::log::Level::Debug, "could not enumerate input devices"), 1U);
    }

    // The report does not throw when listing fails: it carries the error's text beside the host's
    // name, and the device list stays empty.
    auto report = capture::describe_device(host);
    EXPECT_EQ(report.host, "Fake");
    EXPECT_FALSE(report.default_device);
    EXPECT_TRUE(report.devices.empty());
    EXPECT_EQ(report.error, "cannot list");

    host.list_error.reset();
    host.default_device = capture::Device{"mic", std::nullopt, capture::Direction::Capture};
    host.config = {2, 48'000, SampleFormat::F32};
    report = capture::describe_device(host);
    ASSERT_TRUE(report.default_device);
    EXPECT_EQ(report.default_device->name, "(unnamed)");
    EXPECT_EQ(report.default_device->config, "2 channel(s), 48000 Hz, F32");
    EXPECT_EQ(report.devices, std::vector<std::string>{"(unnamed)"});
    EXPECT_FALSE(report.error);

    host.config_error = VoiceError::audio("busy");
    // A config that cannot be read does not remove the device from the report; the reason takes
    // the place of the format.
    EXPECT_EQ(capture::describe_device(host).default_device->config, "format unknown: busy");
}

}  // namespace
}  // namespace sorvanel::voice
