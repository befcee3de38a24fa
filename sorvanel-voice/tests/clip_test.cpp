/*
 * Exercises the life of a recorded clip: samples are written to voice/clip.wav under a data
 * folder, read back as mono floats, and the file goes away with its handle or through the leftover
 * cleanup. The writer is compared with a golden file, and the whole-file reader with hand-built
 * WAV bytes whose sample values can be worked out on paper. The block reader is then compared with
 * the whole-file reader, so it relies on those earlier values being right. The tests share no
 * state beyond the fixture's folder member.
 */
#include "sorvanel/voice/clip.hpp"

#include "golden.hpp"
#include "voice_printers.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sys/stat.h>

namespace sorvanel::voice {
namespace {

using test_support::ScratchFolder;

class ClipTest : public ::testing::Test {
protected:
    // Built anew with the fixture for each TEST_F. The leftover test depends on this, since its
    // first step expects that no clip exists yet.
    ScratchFolder folder{"clip"};
};

TEST_F(ClipTest, WritesTheCanonicalHeaderAndSamplesLikeAnIndependentWriter) {
    // The first eight values are the edge cases: silence, both ends of the range, values outside
    // it on either side, and NaN, which has no integer counterpart. With the 56 that follow, the
    // clip holds 64 samples. Changing a value or the order here means the golden file must change
    // too.
    std::vector<float> samples = {
        0.0F, 1.0F, -1.0F, 0.5F, 1.5F, -0.99999F, std::numeric_limits<float>::quiet_NaN(), -2.0F};
    const auto rest = test::input_samples(56);
    samples.insert(samples.end(), rest.begin(), rest.end());
    const VoiceClip clip = write_clip(folder.path(), samples);
    EXPECT_EQ(clip.path(), folder.path() / "voice" / "clip.wav");
    EXPECT_EQ(test::read_bytes(clip.path()), test::read_bytes(test::golden("clip.wav")));
}

TEST_F(ClipTest, ReleasingTheHandleDeletesTheClip) {
    std::filesystem::path path;
    {
        const VoiceClip clip = write_clip(folder.path(), std::vector<float>(100, 0.1F));
        path = clip.path();
        ASSERT_TRUE(std::filesystem::exists(path));
        // The second write goes to the same path while the first handle is still alive. Locals are
        // destroyed in reverse order, so this handle is released first and the outer one is
        // released after it, for a file that may already be gone.
        VoiceClip moved = write_clip(folder.path(), std::vector<float>(10, 0.1F));
        EXPECT_EQ(moved.path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ClipTest, AFolderThatCannotBeMadeIsAnAudioError) {
    folder.write("blocked", "a file where the data folder should be");
    try {
        // The data folder is a regular file here, so the voice folder cannot be created beneath
        // it. Only the start of the message is compared, up to the colon and space; what follows
        // is left open.
        write_clip(folder / "blocked", std::vector<float>(10, 0.0F));
        FAIL() << "expected a failure";
    } catch (const VoiceError& e) {
        EXPECT_EQ(e.voice_kind(), VoiceErrorKind::Audio);
        EXPECT_TRUE(e.message().starts_with("cannot create " +
                                            (folder / "blocked" / "voice").string() + ": "))
            << e.message();
    }
}

TEST_F(ClipTest, ALeftoverClipIsRemovedAndReported) {
    {
        // Each step has its own capture, and the first two end with their blocks, so the count of
        // exactly one message below cannot include events from an earlier step.
        const core::log::Capture log;
        remove_leftover_clip(folder.path());
        EXPECT_TRUE(log.events().empty()) << "nothing to remove, nothing to say";
    }

    std::filesystem::create_directories(folder / "voice");
    folder.write("voice/clip.wav", "left by a crash");
    {
        const core::log::Capture log;
        remove_leftover_clip(folder.path());
        EXPECT_FALSE(std::filesystem::exists(folder / "voice" / "clip.wav"));
        EXPECT_EQ(log.count(core::log::Level::Info, "removed a voice clip left by an earlier run"),
                  1U);
    }
    // Something that cannot be unlinked as a file: a folder in its place.
    std::filesystem::create_directories(folder / "voice" / "clip.wav");
    const core::log::Capture log;
    remove_leftover_clip(folder.path());
    EXPECT_EQ(log.count(core::log::Level::Warn, "could not remove a leftover voice clip"), 1U);
}

// A WAV file with the given format fields and data bytes.
std::string wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                const std::string& data, std::uint32_t declared_data_size = 0xFFFFFFFF - 1) {
    // Low byte first, as WAV requires: 16000 is 0x3E80 and becomes the bytes 80 3E, and u32 puts
    // the low half before the high half in the same way.
    auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto u32 = [&](std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
    // The default argument 0xFFFFFFFE means that the true data size is declared, so a caller
    // cannot ask for that one number as a false size.
    const std::uint32_t size =
        declared_data_size == 0xFFFFFFFF - 1 ? data.size() : declared_data_size;
    // The 36 counts what follows the RIFF size field before the data: 4 bytes for WAVE, 8 + 16 for
    // the format chunk and 8 for the data chunk's header. The sum is 32-bit and wraps, so a
    // declared size of 0xFFFFFFF0 gives a RIFF size of 20.
    return "RIFF" + u32(36 + size) + "WAVEfmt " + u32(16) + u16(tag) + u16(channels) + u32(rate) +
           u32(rate * channels * bits / 8) + u16(channels * bits / 8) + u16(bits) + "data" +
           u32(size) + data;
}

TEST_F(ClipTest, ReadsWavFilesAsMonoAndRefusesWhatItCannotRead) {
    // Stereo 16-bit with a shorter last group: (-32768 + 16384) / 2, then 32767 alone.
    const std::string pcm = std::string("\x00\x80\x00\x40\xff\x7f", 6);
    const auto stereo = read_wav(wav(1, 2, 16000, 16, pcm));
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->sample_rate, 16000U);
    ASSERT_EQ(stereo->samples.size(), 2U);
    EXPECT_FLOAT_EQ(stereo->samples[0], (-1.0F + 0.5F) / 2);
    // A short last group is averaged over the samples it has, not over the channel count; dividing
    // by two would give about 0.5 here.
    EXPECT_FLOAT_EQ(stereo->samples[1], 32767.0F / 32768.0F);

    // Checks sign extension from three bytes: 0xC00000 is -4194304 as a signed 24-bit value, and
    // divided by 8388608 that is -0.5.
    const auto s24 = read_wav(wav(1, 1, 8000, 24, std::string("\x00\x00\xc0", 3)));
    ASSERT_TRUE(s24);
    EXPECT_FLOAT_EQ(s24->samples.at(0), -0.5F);

    const float f = 0.25F;
    const auto f32 =
        read_wav(wav(3, 1, 44100, 32, std::string(reinterpret_cast<const char*>(&f), 4)));
    ASSERT_TRUE(f32);
    EXPECT_FLOAT_EQ(f32->samples.at(0), 0.25F);

    // The written clip reads back as what was written.
    const std::vector<float> written = {0.5F, -0.25F};
    const VoiceClip clip = write_clip(folder.path(), written);
    const auto back = read_wav_file(clip.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sample_rate, 16000U);
    // Writing and reading use different scales, so the values shrink slightly. 0.5 * 32767 is
    // 16383.5 and is cut to 16383, -0.25 * 32767 is -8191.75 and is cut to -8191, and reading
    // divides by 32768. The extra parentheses keep the macro from splitting the argument at the
    // comma.
    EXPECT_EQ(back->samples, (std::vector<float>{16383.0F / 32768, -8191.0F / 32768}));

    EXPECT_FALSE(read_wav(wav(1, 0, 16000, 16, pcm))) << "no channels";
    EXPECT_FALSE(read_wav(wav(7, 1, 8000, 8, pcm))) << "mu-law";
    EXPECT_FALSE(read_wav(wav(1, 1, 16000, 12, pcm))) << "12-bit";
    EXPECT_FALSE(read_wav("RIFF....WAVE")) << "no chunks";
    EXPECT_FALSE(read_wav("not a wav file at all, just text"));
    // Sizes far beyond the bytes present size nothing: only what is there is read.
    const auto huge = read_wav(wav(1, 65535, 16000, 16, pcm, 0xFFFFFFF0));
    ASSERT_TRUE(huge);
    // Six bytes are three samples, far fewer than the 65535 channels of one group, so they form a
    // single short group and one mono sample.
    EXPECT_EQ(huge->samples.size(), 1U);
}

TEST_F(ClipTest, TheBlockReaderGivesWhatTheWholeFileReaderGives) {
    std::string stereo16;  // more than a block of stereo frames, and a last half frame
    // With N = kWavBlockSamples, 2N + 3 values make N + 1 full stereo frames and one half frame.
    // That is N + 2 mono samples, so the reader has to deliver more than one block.
    for (std::size_t i = 0; i < 2 * kWavBlockSamples + 3; ++i) {
        // Only the low 16 bits are kept, so the values jump about: i = 9 gives 71271, stored as
        // 5735. The odd factor makes 65536 values in a row distinct, so a lost or shifted sample
        // shows.
        const auto v = static_cast<std::uint16_t>(i * 7919);
        stereo16 += std::string{char(v & 0xFF), char(v >> 8)};
    }
    const double d = -0.375;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"stereo 16-bit over blocks", wav(1, 2, 16000, 16, stereo16)},
        {"8-bit", wav(1, 1, 8000, 8, std::string("\x00\x80\xff", 3))},
        {"64-bit float", wav(3, 1, 16000, 64, std::string(reinterpret_cast<const char*>(&d), 8))},
        {"declared beyond the bytes", wav(1, 3, 16000, 16, stereo16.substr(0, 10), 0xFFFFFFF0)},
        {"not a wav", "not a wav file at all, just text"},
        {"12-bit", wav(1, 1, 16000, 12, "ab")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes part of the file name, so it must not contain a slash.
        const auto path = folder.write(std::string("in-") + c.name + ".wav", c.bytes);
        const auto whole = read_wav(c.bytes);
        std::vector<float> blocks;
        std::size_t largest = 0;
        // The samples are copied out during the callback, so the test does not depend on the span
        // staying valid afterwards.
        const auto rate = read_wav_file_blocks(path, [&](std::uint32_t, std::span<const float> b) {
            blocks.insert(blocks.end(), b.begin(), b.end());
            largest = std::max(largest, b.size());
        });
        // Both readers must agree on refusal before anything is dereferenced. After this check, a
        // missing whole result means a missing rate too, and the loop can skip the comparisons.
        ASSERT_EQ(rate.has_value(), whole.has_value());
        if (!whole) continue;
        EXPECT_EQ(*rate, whole->sample_rate);
        EXPECT_EQ(blocks, whole->samples);
        EXPECT_LE(largest, kWavBlockSamples);
    }
}

TEST_F(ClipTest, LanguagesParseByTheirExactCode) {
    EXPECT_EQ(parse_language("auto"), VoiceLanguage::Auto);
    EXPECT_EQ(parse_language("en"), VoiceLanguage::En);
    EXPECT_EQ(parse_language("de"), VoiceLanguage::De);
    EXPECT_EQ(parse_language("ru"), VoiceLanguage::Ru);
    EXPECT_EQ(parse_language("uk"), VoiceLanguage::Uk);
    // Case, longer names and surrounding spaces are not forgiven, and an empty code is refused
    // rather than taken as automatic.
    for (const char* other : {"EN", "english", "", " en", "fr"}) {
        EXPECT_FALSE(parse_language(other)) << other;
    }
}

}  // namespace
}  // namespace sorvanel::voice
