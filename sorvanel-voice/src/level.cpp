/*
 * Decides whether a recording is silence, steady noise or real sound. LevelMeter takes samples in
 * chunks of any size, tracks the peak and stores the RMS level of each 30 ms frame. Its finish()
 * first tests the peak, then the spread between loud and quiet frames; it sorts the stored levels,
 * so it belongs after the last add().
 */
#include "sorvanel/voice/level.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace sorvanel::voice::level {

namespace {

// Corresponds to a peak amplitude of about 0.0032 of full scale.
constexpr float kSilenceDbfs = -50.0F;
constexpr float kSteadySpreadDb = 6.0F;
constexpr float kFrameSeconds = 0.03F;
// Eight frames are 0.24 s; shorter recordings count as Sound once the peak is loud enough.
constexpr std::size_t kMinFramesForSpread = 8;
constexpr float kLevelFloor = 1e-7F;

// Indices are rounded with halves away from zero, as std::lround does. The
// product is taken in double precision: in single precision 0.9 x 15 falls
// just below 13.5 and would pick the wrong frame.
std::size_t percentile_index(double fraction, std::size_t count) {
    // Needs a count of at least 1, or the subtraction wraps. With 16 frames, 0.9 gives index 14
    // and 0.1 gives index 2.
    return static_cast<std::size_t>(std::lround(fraction * static_cast<double>(count - 1)));
}

std::string shortest(float value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::isnan(value)) return "NaN";
    return fmt::format("{}", value);
}

}  // namespace

std::string LevelVerdict::debug() const {
    switch (verdict) {
        case Verdict::Silence:
            return fmt::format("Silence {{ peak_dbfs: {} }}", shortest(peak_dbfs));
        case Verdict::SteadyNoise:
            return fmt::format("SteadyNoise {{ peak_dbfs: {}, spread_db: {} }}",
                               shortest(peak_dbfs), shortest(spread_db));
        case Verdict::Sound:
            break;
    }
    return fmt::format("Sound {{ peak_dbfs: {}, spread_db: {} }}", shortest(peak_dbfs),
                       shortest(spread_db));
}

// At 16'000 Hz a frame has 480 samples. The minimum of 1 keeps the division in add() valid for
// tiny rates.
LevelMeter::LevelMeter(std::uint32_t sample_rate)
    : m_frame_length(std::max<std::size_t>(
          1, static_cast<std::size_t>(static_cast<float>(sample_rate) * kFrameSeconds))) {}

// An unfinished frame carries over to the next call. Once kMaxFrames levels are stored, only the
// peak keeps being updated.
void LevelMeter::add(std::span<const float> samples) {
    for (const float s : samples) {
        if (!std::isnan(s)) m_peak = std::max(m_peak, std::fabs(s));
        m_frame_sum += s * s;
        if (++m_in_frame < m_frame_length) continue;
        if (m_levels.size() < kMaxFrames)
            m_levels.push_back(std::sqrt(m_frame_sum / static_cast<float>(m_frame_length)));
        else
            m_overflowed = true;
        m_frame_sum = 0;
        m_in_frame = 0;
    }
}

LevelVerdict LevelMeter::finish() {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Also covers a recording without samples, and avoids the logarithm of zero.
    if (!(m_peak > 0)) return {Verdict::Silence, -kInf, 0};

    const float peak_dbfs = 20.0F * std::log10(m_peak);
    if (peak_dbfs < kSilenceDbfs) return {Verdict::Silence, peak_dbfs, 0};

    // A shorter rest after the last whole frame is left out.
    const std::size_t frame_count = m_levels.size();
    if (frame_count < kMinFramesForSpread) return {Verdict::Sound, peak_dbfs, kInf};

    // IEEE total order puts a level that is not a number last.
    std::sort(m_levels.begin(), m_levels.end(), [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    const float p90 = m_levels[percentile_index(0.9, frame_count)];
    const float p10 = m_levels[percentile_index(0.1, frame_count)];
    // Levels of 0.1 and 0.01 give 20 dB, which is Sound; 0.015 and 0.01 give about 3.5 dB, which
    // is SteadyNoise. The floor prevents a division by zero.
    const float spread_db =
        20.0F * std::log10(std::max(p90, kLevelFloor) / std::max(p10, kLevelFloor));
    if (spread_db < kSteadySpreadDb) return {Verdict::SteadyNoise, peak_dbfs, spread_db};
    return {Verdict::Sound, peak_dbfs, spread_db};
}

LevelVerdict analyze_level(std::span<const float> samples, std::uint32_t sample_rate) {
    LevelMeter meter(sample_rate);
    meter.add(samples);
    return meter.finish();
}

}  // namespace sorvanel::voice::level
