/*
 * Feeds hand-made sample vectors to analyze_level and compares the verdict, peak and spread it
 * returns with figures worked out in the test. Signals meant for the spread are built from
 * 480-sample frames of constant level, so the spread reduces to 20·log10 of the ratio between two
 * known frame levels. One table covers the three verdicts and the limits between them, another
 * test varies the number of frames to pin down which two are compared, and the last fixes the text
 * of debug().
 */
#include "sorvanel/voice/level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sorvanel::voice::level {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Frames of 480 samples at 16 kHz, each frame holding one constant level.
std::vector<float> frames(const std::vector<float>& levels) {
    std::vector<float> samples;
    for (const float l : levels) samples.insert(samples.end(), 480, l);
    return samples;
}

struct LevelCase {
    const char* name;
    std::vector<float> samples;
    Verdict verdict;
    float peak_dbfs;
    float spread_db;  // ignored for Silence
};

TEST(LevelCheck, JudgesSilenceSteadyNoiseAndSound) {
    const float half = 20.0F * std::log10(0.5F);
    // As an amplitude this is about 0.00316. Its case expects Sound, so a peak exactly at the
    // limit no longer counts as silence.
    const float minus50 = std::pow(10.0F, -50.0F / 20.0F);
    // One sample short of eight frames (8 × 480 = 3840). That sample decides the outcome: the
    // shorter vector must give Sound with an infinite spread, the full one SteadyNoise with a
    // spread of 0.
    std::vector<float> seven_frames(3839, 0.5F);
    std::vector<float> eight_frames(3840, 0.5F);
    // 8 frames: p10 at index 1, p90 at index 6, on either side of 6 dB.
    const float low = 0.1F;
    const float below = 0.199F;  // 5.98 dB
    const float above = 0.2F;    // 6.02 dB
    // The speech-like row sorts to three times 0.01, twice 0.02, twice 0.3, then 0.4 and 0.5.
    // Index 1 holds 0.01 and index 7 holds 0.4, so about 32 dB is expected and the loudest frame
    // is not used.
    const LevelCase cases[] = {
        {"no samples", {}, Verdict::Silence, -kInf, 0},
        {"zeros", std::vector<float>(1000, 0.0F), Verdict::Silence, -kInf, 0},
        {"not a number", std::vector<float>(1000, kNaN), Verdict::Silence, -kInf, 0},
        {"quiet", std::vector<float>(5000, 0.001F), Verdict::Silence, -60.0F, 0},
        {"exactly -50 dBFS", {minus50}, Verdict::Sound, 20.0F * std::log10(minus50), kInf},
        {"seven frames", seven_frames, Verdict::Sound, half, kInf},
        {"eight steady frames", eight_frames, Verdict::SteadyNoise, half, 0.0F},
        {"spread just below 6 dB", frames({low, low, below, below, below, below, below, below}),
         Verdict::SteadyNoise, 20.0F * std::log10(below), 20.0F * std::log10(below / low)},
        {"spread just above 6 dB", frames({low, low, above, above, above, above, above, above}),
         Verdict::Sound, 20.0F * std::log10(above), 20.0F * std::log10(above / low)},
        {"speech-like", frames({0.01F, 0.3F, 0.02F, 0.5F, 0.01F, 0.4F, 0.02F, 0.3F, 0.01F}),
         Verdict::Sound, half, 20.0F * std::log10(0.4F / 0.01F)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = analyze_level(c.samples, 16'000);
        EXPECT_EQ(v.verdict, c.verdict);
        // Infinity minus infinity is not a number, so infinite figures are compared for equality
        // and the tolerance is kept for finite ones.
        if (std::isinf(c.peak_dbfs))
            EXPECT_EQ(v.peak_dbfs, c.peak_dbfs);
        else
            EXPECT_NEAR(v.peak_dbfs, c.peak_dbfs, 1e-4);
        if (c.verdict == Verdict::Silence) continue;
        if (std::isinf(c.spread_db))
            EXPECT_EQ(v.spread_db, c.spread_db);
        else
            EXPECT_NEAR(v.spread_db, c.spread_db, 1e-4);
    }
}

TEST(LevelCheck, PicksTheTenthAndNinetiethPercentileFrames) {
    // Levels 1..n (in hundredths): the spread names the frames that were picked.
    const auto spread_of = [](int n) {
        std::vector<float> levels;
        for (int i = 1; i <= n; ++i) levels.push_back(0.01F * static_cast<float>(i));
        return analyze_level(frames(levels), 16'000).spread_db;
    };
    // The frame at index k has level k + 1 hundredths, hence the + 1. Indices 6 and 1 give 7 / 2,
    // about 10.9 dB.
    const auto expected = [](int p90_index, int p10_index) {
        return 20.0F *
               std::log10(static_cast<float>(p90_index + 1) / static_cast<float>(p10_index + 1));
    };
    EXPECT_NEAR(spread_of(8), expected(6, 1), 1e-3);
    EXPECT_NEAR(spread_of(11), expected(9, 1), 1e-3);
    // The indices follow 0.9 and 0.1 times n - 1, rounded to the nearest: for 16 frames 13.5
    // becomes 14 and 1.5 becomes 2. Cutting off the fraction instead would fail here.
    EXPECT_NEAR(spread_of(16), expected(14, 2), 1e-3);
}

TEST(LevelCheck, DebugFormNamesTheVerdictAndItsFigures) {
    EXPECT_EQ((LevelVerdict{Verdict::SteadyNoise, -31.5F, 3.25F}.debug()),
              "SteadyNoise { peak_dbfs: -31.5, spread_db: 3.25 }");
    EXPECT_EQ((LevelVerdict{Verdict::Silence, -kInf, 0}.debug()), "Silence { peak_dbfs: -inf }");
    EXPECT_EQ((LevelVerdict{Verdict::Sound, -6, kInf}.debug()),
              "Sound { peak_dbfs: -6, spread_db: inf }");
}

}  // namespace
}  // namespace sorvanel::voice::level
