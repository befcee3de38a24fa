#pragma once

// Whether a clip holds sound worth transcribing: a clip whose loudest sample
// stays below -50 dBFS is silence, and one whose 30 ms stretches are all
// about as loud as each other (the loud tenth within 6 dB of the quiet
// tenth) is a steady noise such as a hum or a fan, not speech.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sorvanel::voice::level {

enum class Verdict { Silence, SteadyNoise, Sound };

struct LevelVerdict {
    Verdict verdict = Verdict::Silence;
    // The loudest sample relative to full scale; -infinity without signal.
    float peak_dbfs = 0;
    // Between loud and quiet stretches; +infinity when too short to tell.
    // Not used by Silence.
    float spread_db = 0;

    // For log fields: "SteadyNoise { peak_dbfs: -31.5, spread_db: 3.2 }".
    std::string debug() const;
};

// All arithmetic in single precision, as the thresholds are stated in it.
LevelVerdict analyze_level(std::span<const float> samples, std::uint32_t sample_rate);

// The same judgement fed block by block, so a long file is never held whole:
// it keeps the peak, the running frame and one level per 30 ms frame. More
// than kMaxFrames frames (a file with an absurdly low rate) are not kept;
// `overflowed` then says the verdict cannot be given.
class LevelMeter {
public:
    static constexpr std::size_t kMaxFrames = std::size_t{8} << 20;  // 32 MiB of levels

    explicit LevelMeter(std::uint32_t sample_rate);
    void add(std::span<const float> samples);
    bool overflowed() const { return m_overflowed; }
    LevelVerdict finish();

private:
    std::size_t m_frame_length;
    float m_peak = 0;
    float m_frame_sum = 0;
    std::size_t m_in_frame = 0;
    std::vector<float> m_levels;
    bool m_overflowed = false;
};

}  // namespace sorvanel::voice::level
